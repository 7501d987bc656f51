// Cost of the core executable's provisioning with a 40 MB image (the stand-in
// core padded to size), set beside the plain tools doing the same file work:
//  - Start with the copy already written out (check + spawn) vs `cmp` of the
//    copy and the image file;
//  - the first extraction vs `cp` of the image file.
// Goal for both ratios: at most 1.5.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "core_fixture.h"
#include "core_supervisor.h"
#include "xray_config.h"

using namespace telmir;

extern char** environ;

namespace {

using namespace coretest;
using Clock = std::chrono::steady_clock;

// 40 << 20 = 41943040 bytes, the padded size of the image.
constexpr size_t kImageSize = 40u << 20;
// With an odd count of 7 rounds, median() picks index 3, the true middle sample.
constexpr int kRounds = 7;

// A function-local static that main fills before the first extraction. kProgram's image lambda
// reads it at call time, so extraction sees whatever main has put here.
std::vector<unsigned char>& image() {
    static std::vector<unsigned char> bytes;
    return bytes;
}

const CoreProgram kProgram{
    .fileName = "xray",
    .subFolder = "xray",
    .bareName = "xray",
    .image = [] { return std::span<const unsigned char>(image()); },
    .notFoundMessage = [](const std::string&) { return std::string("not found"); },
};

// Exposes start() with one fixed Xray config. The executable is found through locateCore on
// kProgram, so Start launches the copy that the extraction rounds left on disk.
class BenchSupervisor : public CoreSupervisor {
  public:
    BenchSupervisor()
        : CoreSupervisor(CoreTraits{
              .name = "xray",
              .configFileName = "telmir-xray.json",
              .argsBeforeConfig = {"-c"},
              .encodeError = "marshal config",
              .writeError = "write config to %s",
              .startError = "start xray",
              .exitMessage = "xray process exited unexpectedly",
              .findExecutable = [] { return locateCore(kProgram, {}); },
          }) {}

    Result<void> Start() {
        // The lambda builds the config from fixed discovery and provisioning answers; only its use
        // as a valid config matters to the timing.
        return start([] {
            DiscoveryResponse d{.Host = "198.51.100.7",
                                .Port = 443,
                                .SNI = "www.example.com",
                                .PublicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw",
                                .ShortIDs = {"6ba85179e30d4fc2"},
                                .Fingerprint = "chrome",
                                .Flow = "xtls-rprx-vision",
                                .Network = "tcp",
                                .Security = "reality"};
            ProvisionResponse p{.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811",
                                .Email = "",
                                .SubID = "",
                                .Host = "198.51.100.7",
                                .Port = 443};
            return buildXrayConfig(d, p);
        });
    }
};

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs a tool to its end; returns its wall time in ms, negative on failure.
double timeTool(std::vector<std::string> args) {
    // The pointers refer into args, which is held by value, so they stay valid through
    // posix_spawnp; the trailing nullptr ends argv.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid;
    // posix_spawnp looks the tool up through PATH and passes on this process's environment; a
    // failed spawn returns -1 before any wait.
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status;
    ::waitpid(pid, &status, 0);
    double ms = millisSince(start);
    // A tool that exits nonzero (cmp finding a difference, for instance) also yields -1, and that
    // value is then counted like any other sample in the median.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

void report(const char* what, double ours, const char* tool, double theirs) {
    std::printf("%-44s %8.2f ms   %-4s %8.2f ms   ratio %.2f (goal <= 1.5)\n", what, ours, tool,
                theirs, ours / theirs);
}

}  // namespace

int main() {
    TempRoot root;
    fs::create_directory(root / "run");
    // XDG_RUNTIME_DIR is expected to be readable and writable by its owner alone, so the
    // directory's permissions are replaced with owner_all only.
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    ScopedEnv config("XDG_CONFIG_HOME", (root / "config").string());
    ScopedEnv runtime("XDG_RUNTIME_DIR", (root / "run").string());
    ScopedEnv record("FAKECORE_RECORD", std::nullopt);
    ScopedEnv exitAfter("FAKECORE_EXIT_AFTER_MS", std::nullopt);

    // A runnable image: the stand-in core followed by padding it never reads.
    std::string core = readFile(fakeCorePath());
    // An unreadable core, or one already larger than 40 MB, cannot be padded to the image size, so
    // the bench stops.
    if (core.empty() || core.size() > kImageSize) {
        std::fprintf(stderr, "cannot read %s\n", fakeCorePath().c_str());
        return 1;
    }
    image().assign(core.begin(), core.end());
    // The fixed seed makes the padding bytes the same on every run, so the image, and the file
    // work done on it, do not change between runs.
    std::mt19937_64 gen(7);
    while (image().size() < kImageSize) image().push_back(static_cast<unsigned char>(gen()));
    const fs::path imageFile = root / "image";
    writeFile(imageFile, std::string(image().begin(), image().end()), fs::perms::owner_all);
    // This is where the extraction rounds expect the copy under XDG_CONFIG_HOME; each of those
    // rounds removes it first.
    const fs::path copy = root / "config" / "TELMIR" / "xray";

    std::vector<double> extract, cp;
    // Removing the copy before each round makes every timed extraction a first extraction. The cp
    // target is removed as well, so cp always writes a new file.
    for (int i = 0; i < kRounds; ++i) {
        fs::remove(copy);
        auto start = Clock::now();
        auto exe = extractEmbeddedOpen(kProgram);
        extract.push_back(millisSince(start));
        if (!exe) {
            std::fprintf(stderr, "extraction: %s\n", exe.error().text().c_str());
            return 1;
        }
        fs::remove(root / "cp-copy");
        cp.push_back(timeTool({"cp", imageFile.string(), (root / "cp-copy").string()}));
    }

    std::vector<double> startTimes, cmp;
    BenchSupervisor sup;
    // The copy from the last extraction is present here, so Start covers only the check and the
    // spawn. Stop comes before cmp, so cmp reads the files while no core is running.
    for (int i = 0; i < kRounds; ++i) {
        auto start = Clock::now();
        auto r = sup.Start();
        startTimes.push_back(millisSince(start));
        if (!r) {
            std::fprintf(stderr, "start: %s\n", r.error().text().c_str());
            return 1;
        }
        sup.Stop();
        cmp.push_back(timeTool({"cmp", copy.string(), imageFile.string()}));
    }

    std::printf("40 MB image, median of %d rounds\n", kRounds);
    report("Start with the copy already written out", median(startTimes), "cmp", median(cmp));
    report("first extraction", median(extract), "cp", median(cp));
    return 0;
}
