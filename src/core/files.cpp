/*
 * Reads whole files into strings and formats system error codes as their message followed by the
 * numeric code.
 */
#include "core/files.hpp"

#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace orvane::files {

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // Only a read error fails the call; an empty file gives an empty string, not nothing.
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string os_error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

}  // namespace orvane::files
