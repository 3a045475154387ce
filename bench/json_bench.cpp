// Reading and writing a catalog of 10,000 tools with our reader and writers, beside nlohmann's
// parse and dump of the same text. Compare the pairs within one run; the machines are noisy.
// bench-libs: jorv_support_json

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/json/json.h"
#include "tools/records.h"

namespace {

using jorv::tools::Tool;

// Derives each field from the index alone, so separate runs read and write the same bytes. The
// different remainders mix plain text with escapes, multi-byte characters, whole and fractional
// prices and absent dates.
std::vector<Tool> make_catalog(std::size_t count) {
  std::vector<Tool> tools;
  tools.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Tool tool;
    tool.purchased = i % 3 == 0;
    // Starting at 100000 keeps the number at six digits for the whole catalog, so the ids all have
    // the same length.
    tool.id = "6f1c2a" + std::to_string(100000 + i);
    // The two escaped bytes are one UTF-8 character. The literal works because "t" is no hex
    // digit; a letter from a to f there would be read as part of the escape.
    tool.name = "Tool " + std::to_string(i) + (i % 7 == 0 ? " \xc3\xa9toile" : "");
    // One tool in five carries quotes and a line break, which a JSON writer has to escape and a
    // reader has to undo.
    tool.description = "Aligns, distributes and animates layers in one click. Version notes " +
                       std::string(i % 5 == 0 ? "say \"fast\"\nand more." : "are short.");
    tool.icon = i % 2 == 0 ? "wand" : "grid";
    // Both branches give a double: tool 4 costs 29, tool 5 costs 19.99 + 5 = 24.99.
    tool.price = i % 4 == 0 ? 29 : 19.99 + static_cast<double>(i % 10);
    tool.version = std::to_string(1 + i % 3) + "." + std::to_string(i % 10) + ".0";
    // Odd tools leave the date as the record's default.
    if (i % 2 == 0) tool.latestReleaseDate = "2024-05-01T10:00:00.000Z";
    tool.prefix = "TL" + std::to_string(i);
    tools.push_back(std::move(tool));
  }
  return tools;
}

const std::vector<Tool>& catalog() {
  // Built once, on the first call; the references handed out stay valid until the program ends.
  static const std::vector<Tool> tools = make_catalog(10000);
  return tools;
}

// Argument 0: the compact form (a reply body); 1: the pretty form (void.json).
const std::string& catalog_text(std::int64_t pretty) {
  // The first call builds both forms, whichever was asked for. The reading benchmarks call this
  // before their timed loop, so writing the text is not counted as reading.
  static const std::string compact = jorv::json::write_compact(catalog());
  static const std::string indented = jorv::json::write_pretty(catalog());
  return pretty ? indented : compact;
}

void BM_ReadOurs(benchmark::State& state) {
  const std::string& text = catalog_text(state.range(0));
  for (auto _ : state) {
    auto tools = jorv::json::read<std::vector<Tool>>(text);
    // The count must match the one given in catalog(), so a read that drops tools is reported
    // instead of timed as a success.
    if (!tools || tools->size() != 10000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(tools);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadOurs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ParseNlohmann(benchmark::State& state) {
  const std::string& text = catalog_text(state.range(0));
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseNlohmann)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_WriteOurs(benchmark::State& state) {
  const bool pretty = state.range(0) != 0;
  // The length is known only after a write; the last iteration's value stands for all of them,
  // since the input does not change.
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text =
        pretty ? jorv::json::write_pretty(catalog()) : jorv::json::write_compact(catalog());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteOurs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DumpNlohmann(benchmark::State& state) {
  const bool pretty = state.range(0) != 0;
  // Parsed before the loop, so that only the dump is timed. The compact text serves both forms, as
  // the parsed value keeps no layout.
  const nlohmann::json value = nlohmann::json::parse(catalog_text(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // An indent of -1 makes nlohmann write everything on one line; 2 breaks lines and indents by
    // two spaces.
    std::string text = value.dump(pretty ? 2 : -1);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DumpNlohmann)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
