// Draws the two logomark images (500 x 500 RGBA PNG): the mark in a light and in a dark ink.
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";

const size = 500;

function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
  }
  return ~c >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

// Coverage of the mark at a point: a ring with a gap and a stem, like a stylised letter J.
function inside(x, y) {
  const cx = 250, cy = 250;
  const d = Math.hypot(x - cx, y - cy);
  const ring = d <= 210 && d >= 160 && !(y < cy && x < cx + 20);
  const stem = x >= 275 && x <= 325 && y >= 60 && y <= 250;
  return ring || stem;
}

function png([r, g, b]) {
  const raw = Buffer.alloc(size * (size * 4 + 1));
  const ss = 4;
  for (let y = 0; y < size; y++) {
    const row = y * (size * 4 + 1);
    raw[row] = 0;
    for (let x = 0; x < size; x++) {
      let hits = 0;
      for (let i = 0; i < ss; i++)
        for (let j = 0; j < ss; j++) if (inside(x + (i + 0.5) / ss, y + (j + 0.5) / ss)) hits++;
      const o = row + 1 + x * 4;
      raw[o] = r;
      raw[o + 1] = g;
      raw[o + 2] = b;
      raw[o + 3] = Math.round((255 * hits) / (ss * ss));
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const out = new URL("../src/assets/", import.meta.url);
writeFileSync(new URL("logomark-light.png", out), png([0xea, 0xe9, 0xe5]));
writeFileSync(new URL("logomark-dark.png", out), png([0x24, 0x24, 0x24]));
