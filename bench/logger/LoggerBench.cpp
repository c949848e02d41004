// Throughput of the log writer, plain and encrypted, beside raw AES-256-CBC
// over the same bytes, so the cost of the writer's own work shows as a ratio.
#include "common/KYVLogger.h"
#include "platform/host/WinPath.h"
#include "support/SimRootGuard.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>

namespace {

constexpr int kLines = 20000;
const std::string kText = "SOCKET: Received command status from socket, phase Connected Phase, vpn Connected";

std::string liveLog()
{
    return kyv::platform::WinPath::toHost(std::string(KYVLogger::kLogFolder) + "core.log").string();
}

void writerRun(benchmark::State& state, bool plainText)
{
    int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        KYVLogger::init("CORE", plainText, LOG_FILE_CORE);
        state.ResumeTiming();
        for (int i = 0; i < kLines; ++i)
            KYVLogger::log(LOG_INFO, __FILE__, __LINE__, kText);
        KYVLogger::shutdown();
        state.PauseTiming();
        bytes += static_cast<int64_t>(std::filesystem::file_size(liveLog()));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kLines);
    state.SetBytesProcessed(bytes);
}

void BM_WriterPlain(benchmark::State& state) { writerRun(state, true); }
void BM_WriterEncrypted(benchmark::State& state) { writerRun(state, false); }

// The same bytes as the encrypted run writes, in one CBC operation.
void BM_RawEvp(benchmark::State& state)
{
    KYVLogger::init("CORE", true, LOG_FILE_CORE);
    for (int i = 0; i < kLines; ++i)
        KYVLogger::log(LOG_INFO, __FILE__, __LINE__, kText);
    KYVLogger::shutdown();
    std::FILE* file = std::fopen(liveLog().c_str(), "rb");
    SecureString plain(std::filesystem::file_size(liveLog()));
    const size_t read = std::fread(plain.data(), 1, plain.size(), file);
    std::fclose(file);
    plain.resize(read);
    const SecureString key(32, 0x11);
    const SecureString iv(16, 0x22);
    SecureString out;
    for (auto _ : state) {
        KYVLogger::encrypt(key, iv, plain, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kLines);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(plain.size()));
}

BENCHMARK(BM_WriterPlain)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_WriterEncrypted)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RawEvp)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// Keeps each run's rates so the ratios can be printed after the table.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            rates[run.benchmark_name()] = {run.counters.at("items_per_second"), run.counters.at("bytes_per_second")};
        }
    }
    std::map<std::string, std::pair<double, double>> rates;
};

} // namespace

int main(int argc, char** argv)
{
    SimRootGuard root;
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    constexpr const char* kPlain = "BM_WriterPlain/iterations:5/real_time";
    constexpr const char* kEncrypted = "BM_WriterEncrypted/iterations:5/real_time";
    constexpr const char* kRaw = "BM_RawEvp/iterations:20/real_time";
    auto rate = [&](const char* name) {
        const auto it = reporter.rates.find(name);
        return it == reporter.rates.end() ? std::pair<double, double>{0, 0} : it->second;
    };
    for (const char* name : {kPlain, kEncrypted, kRaw})
        std::printf("%-42s %12.0f lines/s %10.1f MB/s\n", name, rate(name).first, rate(name).second / 1e6);
    if (rate(kRaw).second > 0 && rate(kPlain).second > 0) {
        std::printf("encrypted writer / raw EVP AES-256-CBC: %.3f\n", rate(kEncrypted).second / rate(kRaw).second);
        std::printf("encrypted writer / plain writer:        %.3f\n", rate(kEncrypted).second / rate(kPlain).second);
    }
    benchmark::Shutdown();
    return 0;
}
