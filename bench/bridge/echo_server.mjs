// The peer of the bridge benchmark: an echo server on Node's `ws` package, one thread.
import { WebSocketServer } from "ws";

const port = Number(process.argv[2] ?? 25529);
const server = new WebSocketServer({ host: "127.0.0.1", port });
server.on("connection", (socket) => {
  socket.on("message", (data, isBinary) => socket.send(data, { binary: isBinary }));
});
server.on("listening", () => console.log(`echo server running on ws://127.0.0.1:${port}`));
