// A plain mutation loop for machines without libFuzzer, driving the same
// LLVMFuzzerTestOneInput with a subset of libFuzzer's command line:
//   fuzz_<target> [-max_total_time=S] [-seed=N] [-timeout=S] [-max_len=N]
//                 [-artifact_prefix=P] [-runs=N] FOLDER_OR_FILE...
// Every input of the folders is replayed first; then random inputs are mutated until
// the time or the runs are spent (-runs=0 only replays). An input that crashes or
// hangs is written to <artifact_prefix>crash-<hash> / timeout-<hash> before the
// process dies, and the last line matches libFuzzer's "Done N runs in S second(s)".
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Runs the target on each given file and then on randomly altered copies of them, in one process
// and without coverage feedback, so mutants are never added to the corpus. Run publishes the
// current input in a global pointer, and a sanitizer report, an uncaught exception and an alarm
// all lead to SaveRunning, which writes that input out. The handlers must therefore be installed
// before the first Run, and an input has to stay alive and unchanged while it runs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

std::string artifact_prefix = "./";
const Bytes* running = nullptr;
const char* running_file = nullptr;  // while the corpus is replayed

void SaveRunning(const char* kind) {
    // Null means that no input is in progress or that it is already saved. The pointer is cleared
    // at the end so that one death passing through two handlers writes one file.
    if (!running) return;
    if (running_file) std::fprintf(stderr, "Running: %s\n", running_file);
    uint64_t hash = 1469598103934665603ull;  // FNV-1a names the file by content
    for (uint8_t byte : *running) hash = (hash ^ byte) * 1099511628211ull;
    char name[32];
    std::snprintf(name, sizeof name, "%s-%016llx", kind, static_cast<unsigned long long>(hash));
    const std::string path = artifact_prefix + name;
    if (FILE* out = std::fopen(path.c_str(), "wb")) {
        std::fwrite(running->data(), 1, running->size(), out);
        std::fclose(out);
        std::fprintf(stderr, "input written to %s\n", path.c_str());
    }
    running = nullptr;
}

void OnTimeout(int) {
    SaveRunning("timeout");
    // _exit skips destructors and atexit handlers, which could wait on a lock the interrupted
    // target still holds.
    _exit(70);
}

void Run(const Bytes& input) {
    running = &input;
    LLVMFuzzerTestOneInput(input.data(), input.size());
    // Not reached when an exception escapes the target, so OnTerminate still finds the input.
    running = nullptr;
}

void Mutate(Bytes& input, const std::vector<Bytes>& corpus, std::mt19937_64& random, size_t max_length) {
    auto below = [&random](size_t n) { return n ? static_cast<size_t>(random() % n) : 0; };
    static const uint8_t interesting[] = {0, 1, 0x7f, 0x80, 0xff, '0', '9', '-', '.', 'e', '"', '[', '{', '\n', ' '};
    for (int step = 1 + static_cast<int>(below(4)); step > 0; --step) {
        // The position may equal the size, which is right for inserting at the end; the cases that
        // change a byte in place test for it. In an empty input it is 0, and only the inserting
        // cases can have an effect.
        const size_t at = below(input.size() + 1);
        switch (below(7)) {
            case 0:
                if (at < input.size()) input[at] ^= static_cast<uint8_t>(1u << below(8));
                break;
            case 1:
                if (at < input.size()) input[at] = static_cast<uint8_t>(random());
                break;
            case 2:
                if (at < input.size()) input[at] = interesting[below(sizeof interesting)];
                break;
            case 3:
                input.insert(input.begin() + static_cast<long>(at), 1 + below(8), interesting[below(sizeof interesting)]);
                break;
            case 4:
                // With 10 bytes, at = 7 and a draw of 5, the end is min(10, 13), so the last three
                // bytes go.
                input.erase(input.begin() + static_cast<long>(at),
                            input.begin() + static_cast<long>(std::min(input.size(), at + 1 + below(16))));
                break;
            case 5: {  // repeat a piece of the input
                const size_t from = below(input.size()), length = std::min(input.size() - from, 1 + below(64));
                // The piece is copied out first because a vector cannot insert a range of its own
                // elements.
                const Bytes piece(input.begin() + static_cast<long>(from), input.begin() + static_cast<long>(from + length));
                input.insert(input.begin() + static_cast<long>(std::min(at, input.size())), piece.begin(), piece.end());
                break;
            }
            default: {  // splice in a piece of another input
                // The corpus must not be empty and input must not be one of its elements; main
                // sees to both.
                const Bytes& other = corpus[below(corpus.size())];
                const size_t from = below(other.size()), length = std::min(other.size() - from, 1 + below(256));
                input.insert(input.begin() + static_cast<long>(at), other.begin() + static_cast<long>(from),
                             other.begin() + static_cast<long>(from + length));
                break;
            }
        }
    }
    // One cut at the end is enough, as four steps of at most 256 bytes add no more than 1024.
    // Replayed files do not pass here and run at full length.
    if (input.size() > max_length) input.resize(max_length);
}

bool Flag(const std::string& argument, const char* name, std::string& value) {
    const std::string prefix = std::string("-") + name + "=";
    if (argument.compare(0, prefix.size(), prefix) != 0) return false;
    value = argument.substr(prefix.size());
    return true;
}

void Load(const std::filesystem::path& path, std::vector<Bytes>& corpus, std::vector<std::string>& names) {
    std::ifstream in(path, std::ios::binary);
    // Both vectors grow together, since main looks up the name of corpus[i] at names[i]. A file
    // that cannot be opened becomes an empty input.
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    names.push_back(path.string());
}

[[noreturn]] void OnTerminate() {
    if (const std::exception_ptr thrown = std::current_exception()) {
        try {
            std::rethrow_exception(thrown);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "uncaught exception: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "uncaught exception\n");
        }
    }
    SaveRunning("crash");
    std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 0;
    long long runs = -1;
    unsigned timeout = 20;
    size_t max_length = 1 << 20;
    uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::vector<Bytes> corpus;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        std::string value;
        if (Flag(argument, "max_total_time", value)) seconds = std::stod(value);
        else if (Flag(argument, "runs", value)) runs = std::stoll(value);
        else if (Flag(argument, "seed", value)) seed = std::stoull(value);
        else if (Flag(argument, "timeout", value)) timeout = static_cast<unsigned>(std::stoul(value));
        else if (Flag(argument, "max_len", value)) max_length = std::stoul(value);
        else if (Flag(argument, "artifact_prefix", value)) artifact_prefix = value;
        else if (argument[0] == '-') std::fprintf(stderr, "ignoring %s\n", argument.c_str());
        else if (std::filesystem::is_directory(argument)) {
            // The listing order is unspecified and mutants pick inputs by index, so the same -seed
            // repeats a run only if the files load in the same order.
            for (const auto& entry : std::filesystem::directory_iterator(argument))
                if (entry.is_regular_file()) Load(entry.path(), corpus, names);
        } else {
            Load(argument, corpus, names);
        }
    }
    __sanitizer_set_death_callback([] { SaveRunning("crash"); });
    std::set_terminate(OnTerminate);
    signal(SIGALRM, OnTimeout);

    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&start] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    long long done = 0;
    for (size_t i = 0; i < corpus.size(); ++i) {
        running_file = names[i].c_str();
        // A new alarm replaces the pending one, so each input gets the full time; a timeout of 0
        // sets none.
        alarm(timeout);
        Run(corpus[i]);
        ++done;
    }
    running_file = nullptr;
    // Added after the replay, so it is not run itself; it keeps the modulo below off zero and
    // gives Mutate something to grow.
    if (corpus.empty()) corpus.emplace_back();
    std::mt19937_64 random(seed);
    // A given -runs overrides the time limit and counts the replayed files: with 30 files,
    // -runs=100 leaves 70 mutants and -runs=0 none. Without it the clock decides, and the default
    // of 0 seconds stops after the replay.
    while ((runs < 0 || done < runs) && (runs >= 0 || elapsed() < seconds)) {
        Bytes input = corpus[random() % corpus.size()];
        Mutate(input, corpus, random, max_length);
        alarm(timeout);
        Run(input);
        ++done;
    }
    alarm(0);
    std::printf("Done %lld runs in %d second(s)\n", done, static_cast<int>(elapsed()));
    return 0;
}
