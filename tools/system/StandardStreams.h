// The name "-" that stands for standard input or output on the command line, and how an output is named.
#pragma once

#include <filesystem>
#include <string>

namespace vorlanix::tool {

// The name that stands for standard input or output.
inline constexpr const char* kStandardStream = "-";

// How an output is named in messages and reports: "standard output" for "-", else the path as given.
inline std::string outputName(const std::filesystem::path& target)
{
    return target == kStandardStream ? "standard output" : target.string();
}

}  // namespace vorlanix::tool
