// Reading a manifest of 100,000 entry lines (about 25 MB), the size of a
// client of 100,000 files: the engine's reader (simdjson, nlohmann where it
// declines) beside the one built on nlohmann-json alone, on one thread and on
// the run's workers.

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "format/manifest.hpp"
#include "quorl/runtime.hpp"
#include "support/manifest_reference.hpp"

namespace {

// Three benchmarks parse one shared text and report bytes per second beside the time. The text is
// built on the first call and kept for the rest of the process, so each reader gets the same
// bytes. Entry 1234, for example, has the path Textures/pack234/t001234.utx, size 9638 and
// object_size 4202.
const std::string& manifest_text()
{
    static const std::string text = [] {
        std::string built;
        for (int i = 0; i < 100'000; ++i) {
            // The unsigned product wraps modulo 2^32, so it fills at most the last 8 of the 64
            // digits: i = 1 ends in 9e3779b1. The multiplier is odd, so no two entries share a
            // digest; the leading zeros make the object's folder 00 in each line.
            const auto digest = fmt::format("{:064x}", static_cast<unsigned>(i) * 2654435761u);
            built += fmt::format(R"({{"path":"Textures/pack{:03}/t{:06}.utx","size":{},"hash":"{}",)"
                                 R"("object":"versionado/{}/{}.zst","object_size":{},"object_hash":"{}"}})"
                                 "\n",
                                 i % 1000, i, 1000 + i * 7, digest, digest.substr(0, 2), digest, 500 + i * 3,
                                 digest);
        }
        return built;
    }();
    return text;
}

void read_with_simdjson(benchmark::State& state)
{
    for (auto _ : state) {
        auto entries = quorl::parse_jsonl_manifest(manifest_text());
        if (!entries)
            state.SkipWithError(entries.error().chain().c_str());
        // Keeps the compiler from discarding a result that nothing else reads.
        benchmark::DoNotOptimize(entries);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * manifest_text().size()));
}

void read_with_nlohmann(benchmark::State& state)
{
    for (auto _ : state) {
        auto entries = quorl::test::parse_jsonl_manifest_reference(manifest_text());
        if (!entries)
            state.SkipWithError(entries.error().chain().c_str());
        benchmark::DoNotOptimize(entries);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * manifest_text().size()));
}

void read_with_simdjson_on_workers(benchmark::State& state)
{
    // Built outside the loop, so setting up the runtime is not part of the measured time.
    quorl::Runtime runtime(2);
    for (auto _ : state) {
        auto entries = quorl::parse_jsonl_manifest(manifest_text(), runtime);
        if (!entries)
            state.SkipWithError(entries.error().chain().c_str());
        benchmark::DoNotOptimize(entries);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * manifest_text().size()));
}

BENCHMARK(read_with_simdjson)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(read_with_nlohmann)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall-clock time matters here: work done on other threads would be missing from the calling
// thread's CPU time.
BENCHMARK(read_with_simdjson_on_workers)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
