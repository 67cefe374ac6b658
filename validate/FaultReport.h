// What the fault handlers of every platform share: the table of live guarded blocks, read without a lock
// from inside a handler, the last operation, and the text of the one "crash" line, built without
// allocation. posix/ and windows/ fill the table and write the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "validate/Platform.h"

namespace vorlanix::validate::fault {

enum class BlockState : int { Free, Live, ReadOnly, Retired };

// Where a guarded block of `size` bytes lies in its mapping of whole pages: an inaccessible page on each
// side of the data pages, the data against the page of `side`.
struct BlockLayout {
    std::size_t mapSize;     // bytes mapped, both guard pages included
    std::size_t dataPages;   // the accessible pages between them
    std::size_t dataOffset;  // from the mapping's start to the block's first byte
};
BlockLayout layBlock(std::size_t size, GuardSide side, std::size_t page);

// Enters a block (its whole mapping, guard pages included, and its data) in the table; -1 when full.
int enterBlock(const void* map, std::size_t mapSize, const void* data, std::size_t dataSize, const std::string& label);
void setState(int slot, BlockState state);
void leaveBlock(int slot);

// Text of fixed capacity, built without allocation (safe in a signal or exception handler).
struct Text {
    char buffer[600];
    std::size_t length = 0;
    void add(const char* text);
    void add(std::uintptr_t number);
    void addHex(std::uintptr_t number);
    void end();  // the closing newline
};

// What `address` hits: "the guard page after <label>, +N bytes", "read-only <label>, byte N", "<label>,
// kept past its call, byte N", or a plain address (a null pointer, or outside every block).
void describeAddress(Text& text, std::uintptr_t address);

// The last operation, as the handler names it.
const char* lastOperation();

}  // namespace vorlanix::validate::fault
