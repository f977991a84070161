#pragma once
// Helpers shared by the harnesses: quiet logging, an in-memory file that readers taking a path can open,
// and the check that turns a broken invariant into a finding.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "core/logging.hpp"

namespace orvane::fuzz {

// Errors the code under test logs on purpose (a worker ending on a bad expert id, …) would flood the run:
// logging is off unless ORVANE_FUZZ_LOG is set (then the usual SPDLOG_LEVEL rules apply).
inline void quiet_logging() {
    log::init_from_env();
    if (std::getenv("ORVANE_FUZZ_LOG") == nullptr) spdlog::set_level(spdlog::level::off);
}

// A broken invariant: print what and abort, which libFuzzer records as a crash with the input.
[[noreturn]] inline void finding(const char* what) {
    std::fprintf(stderr, "fuzz finding: %s\n", what);
    std::abort();
}

#define ORVANE_FUZZ_EXPECT(cond)                                            \
    do {                                                                    \
        if (!(cond)) ::orvane::fuzz::finding(#cond " (" __FILE__ ")");      \
    } while (0)

// An anonymous in-memory file reachable by path (/proc/self/fd/N), rewritten for every input: the readers
// open, stat and map it exactly as they would a file on disk, without any disk traffic.
class MemFile {
public:
    MemFile() {
        fd_ = ::memfd_create("orvane-fuzz", MFD_CLOEXEC);
        if (fd_ < 0) finding("memfd_create failed");
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    ~MemFile() { ::close(fd_); }

    void assign(const std::uint8_t* data, std::size_t size) {
        if (::ftruncate(fd_, 0) != 0) finding("ftruncate failed");
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) finding("pwrite failed");
            done += static_cast<std::size_t>(n);
        }
    }

    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace orvane::fuzz
