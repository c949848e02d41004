// Throughput of the log writer, plain and encrypted, beside raw AES-256-CBC
// over the same bytes, so the cost of the writer's own work shows as a ratio.
// The three are measured one after the other in each round and the ratio is
// taken per round, so a machine whose load changes from moment to moment
// still compares like with like; the table gives the medians.
#include "common/KYVLogger.h"
#include "platform/host/WinPath.h"
#include "support/SimRootGuard.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace {

constexpr int kLines = 20000;
constexpr int kRounds = 15;
const std::string kText = "SOCKET: Received command status from socket, phase Connected Phase, vpn Connected";

using Clock = std::chrono::steady_clock;

std::string liveLog()
{
    return kyv::platform::WinPath::toHost(std::string(KYVLogger::kLogFolder) + "core.log").string();
}

double seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// From the first line queued until the writer has put the last one in the
// file and ended; the bytes are the file's. The previous run's file is
// removed first: copying its megabytes aside at the start is a cost of
// starting the program, not of writing lines (the start still rotates the
// empty file, as every start does).
struct Run {
    double seconds = 0;
    double bytes = 0;
};

Run writerRun(bool plainText)
{
    std::filesystem::remove(liveLog());
    KYVLogger::init("CORE", plainText, LOG_FILE_CORE);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kLines; ++i)
        KYVLogger::log(LOG_INFO, __FILE__, __LINE__, kText);
    KYVLogger::shutdown();
    const double taken = seconds(start);
    return {taken, static_cast<double>(std::filesystem::file_size(liveLog()))};
}

SecureString readLive()
{
    std::FILE* file = std::fopen(liveLog().c_str(), "rb");
    SecureString plain(std::filesystem::file_size(liveLog()));
    const size_t read = std::fread(plain.data(), 1, plain.size(), file);
    std::fclose(file);
    plain.resize(read);
    return plain;
}

// The same bytes as the encrypted run writes, in one CBC operation.
Run rawRun(const SecureString& plain)
{
    const SecureString key(32, 0x11);
    const SecureString iv(16, 0x22);
    SecureString out;
    const Clock::time_point start = Clock::now();
    KYVLogger::encrypt(key, iv, plain, out);
    return {seconds(start), static_cast<double>(plain.size())};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Series {
    const char* name;
    std::vector<double> megabytes;
    std::vector<double> lines;
    void add(const Run& run)
    {
        megabytes.push_back(run.bytes / run.seconds / 1e6);
        lines.push_back(kLines / run.seconds);
    }
    void print() const
    {
        std::printf("%-28s %12.0f lines/s %10.1f MB/s   (MB/s from %.1f to %.1f)\n", name, median(lines),
                    median(megabytes), *std::min_element(megabytes.begin(), megabytes.end()),
                    *std::max_element(megabytes.begin(), megabytes.end()));
    }
};

} // namespace

int main()
{
    SimRootGuard root;
    Series plain{"plain writer", {}, {}};
    Series encrypted{"encrypted writer", {}, {}};
    Series raw{"raw EVP AES-256-CBC", {}, {}};
    std::vector<double> toRaw;
    std::vector<double> toPlain;
    // The first round warms the caches and the allocator and is not counted.
    for (int round = 0; round <= kRounds; ++round) {
        const Run plainRun = writerRun(true);
        const Run rawOne = rawRun(readLive());
        const Run encryptedRun = writerRun(false);
        if (round == 0)
            continue;
        plain.add(plainRun);
        encrypted.add(encryptedRun);
        raw.add(rawOne);
        toRaw.push_back(encrypted.megabytes.back() / raw.megabytes.back());
        toPlain.push_back(encrypted.megabytes.back() / plain.megabytes.back());
    }
    std::printf("log writer, %d lines of %zu characters a run, medians of %d rounds\n", kLines, kText.size(),
                kRounds);
    for (const Series* series : {&plain, &encrypted, &raw})
        series->print();
    std::printf("encrypted writer / raw EVP AES-256-CBC: %.3f (target at least 0.5)\n", median(toRaw));
    std::printf("encrypted writer / plain writer:        %.3f\n", median(toPlain));
    return 0;
}
