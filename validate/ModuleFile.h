// A module file read as data, never loaded: its format (ELF or PE), its processor and its exported names.
// The driver picks a runner by the processor; the exports check compares the names.
#pragma once

#include <string>
#include <vector>

namespace vorlanix::validate {

enum class FileFormat { Unknown, Elf, Pe };
enum class Machine { Unknown, X86_64, I686, AArch64 };

struct ModuleFile {
    FileFormat format = FileFormat::Unknown;
    Machine machine = Machine::Unknown;
    std::string machineName;           // "x86-64", "i686", "aarch64", or the header's number
    std::vector<std::string> exports;  // defined, visible dynamic symbols (ELF) or export names (PE)
    std::string error;                 // why the file could not be read; empty when it was
};

ModuleFile readModuleFile(const std::string& path);

// "ELF x86-64", "PE32 i686", "PE32+ x86-64".
std::string describe(const ModuleFile& file);

}  // namespace vorlanix::validate
