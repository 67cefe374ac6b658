/*
 * Keeps memory blocks and the last operation's name in fixed static storage, so that a fault
 * handler can put a bad address into words without a lock or an allocation. Blocks are entered
 * under a mutex, change state through an atomic, and are searched by address when a fault is
 * described. The words are built in a fixed buffer that cuts off what does not fit.
 */
#include "validate/FaultReport.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace vorlanix::validate {

namespace fault {

namespace {

// A live block as the fault handler sees it: plain data, read without a lock.
struct BlockEntry {
    // enterBlock() writes the other fields before its release store of this state, and a reader
    // looks at them after an acquire load that finds it not Free.
    std::atomic<int> state{static_cast<int>(BlockState::Free)};
    std::uintptr_t mapBegin = 0;
    std::uintptr_t mapEnd = 0;
    std::uintptr_t dataBegin = 0;
    std::uintptr_t dataEnd = 0;
    char label[120] = {};
};

constexpr int kBlockSlots = 1024;
BlockEntry blocks[kBlockSlots];
std::mutex blocksMutex;

char lastOperationText[256] = "none";

}  // namespace

// With 4096-byte pages, 100 bytes take one data page between two guard pages, 12288 bytes in all.
// With the guard After, the data starts at 4096 + 4096 - 100 = 8092 and ends at 8192, where the
// last page begins. Size 0 still gets a data page.
BlockLayout layBlock(std::size_t size, GuardSide side, std::size_t page)
{
    const std::size_t dataPages = size == 0 ? 1 : (size + page - 1) / page;
    return {(dataPages + 2) * page, dataPages, side == GuardSide::After ? page + dataPages * page - size : page};
}

int enterBlock(const void* map, std::size_t mapSize, const void* data, std::size_t dataSize, const std::string& label)
{
    const auto mapBegin = reinterpret_cast<std::uintptr_t>(map);
    const auto dataBegin = reinterpret_cast<std::uintptr_t>(data);
    const std::lock_guard<std::mutex> lock(blocksMutex);
    for (int slot = 0; slot < kBlockSlots; ++slot) {
        BlockEntry& entry = blocks[slot];
        if (entry.state.load() != static_cast<int>(BlockState::Free)) continue;
        entry.mapBegin = mapBegin;
        entry.mapEnd = mapBegin + mapSize;
        entry.dataBegin = dataBegin;
        entry.dataEnd = dataBegin + dataSize;
        std::strncpy(entry.label, label.c_str(), sizeof entry.label - 1);
        entry.label[sizeof entry.label - 1] = '\0';
        entry.state.store(static_cast<int>(BlockState::Live), std::memory_order_release);
        return slot;
    }
    // With the table full the block goes unnamed; setState() and leaveBlock() accept the -1.
    return -1;
}

void setState(int slot, BlockState state)
{
    if (slot >= 0) blocks[slot].state.store(static_cast<int>(state), std::memory_order_release);
}

void leaveBlock(int slot)
{
    const std::lock_guard<std::mutex> lock(blocksMutex);
    setState(slot, BlockState::Free);
}

// Stops one byte short of the buffer's size, which leaves room for the newline that end() adds
// without a test.
void Text::add(const char* text)
{
    while (*text != '\0' && length + 1 < sizeof buffer) buffer[length++] = *text++;
}

void Text::add(std::uintptr_t number)
{
    char digits[24];
    int count = 0;
    // Digits come out last first, so 305 is stored as 5, 0, 3 and copied backwards; do-while makes
    // 0 print as "0".
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    while (count > 0 && length + 1 < sizeof buffer) buffer[length++] = digits[--count];
}

void Text::addHex(std::uintptr_t number)
{
    add("0x");
    char digits[20];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[number % 16];
        number /= 16;
    } while (number != 0);
    while (count > 0 && length + 1 < sizeof buffer) buffer[length++] = digits[--count];
}

void Text::end() { buffer[length++] = '\n'; }

void describeAddress(Text& text, std::uintptr_t address)
{
    for (const BlockEntry& block : blocks) {
        const int state = block.state.load(std::memory_order_acquire);
        if (state == static_cast<int>(BlockState::Free)) continue;
        if (address < block.mapBegin || address >= block.mapEnd) continue;
        // Covers a retired block's data; its guard pages fall through to the branches below. With
        // data ending at 8192, address 8200 reads as "+8 bytes" after the block.
        if (state == static_cast<int>(BlockState::Retired) && address >= block.dataBegin && address < block.dataEnd) {
            text.add(block.label);
            text.add(", kept past its call, byte ");
            text.add(address - block.dataBegin);
        } else if (address >= block.dataEnd) {
            text.add("the guard page after ");
            text.add(block.label);
            text.add(", +");
            text.add(address - block.dataEnd);
            text.add(" bytes");
        } else if (address < block.dataBegin) {
            text.add("the guard page before ");
            text.add(block.label);
            text.add(", -");
            text.add(block.dataBegin - address);
            text.add(" bytes");
        } else {
            text.add(state == static_cast<int>(BlockState::ReadOnly) ? "read-only " : "");
            text.add(block.label);
            text.add(", byte ");
            text.add(address - block.dataBegin);
        }
        return;
    }
    text.add("address ");
    text.addHex(address);
    text.add(address < 4096 ? " (a null pointer)" : " (outside every block the host handed over)");
}

const char* lastOperation() { return lastOperationText; }

}  // namespace fault

void setLastOperation(const std::string& text)
{
    // Leaves a byte for the terminator: longer text is cut to 255 characters.
    const std::size_t length = std::min(text.size(), sizeof fault::lastOperationText - 1);
    std::memcpy(fault::lastOperationText, text.data(), length);
    fault::lastOperationText[length] = '\0';
}

}  // namespace vorlanix::validate
