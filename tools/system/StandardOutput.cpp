#include "tools/system/StandardOutput.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <streambuf>

namespace vorlanix::tool::standardOutput {

namespace {

std::atomic<int> firstError{0};

// A buffer over descriptor 1. Once a write has failed, nothing more is written and every flush fails.
class DescriptorBuffer : public std::streambuf {
public:
    DescriptorBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }

protected:
    int overflow(int c) override
    {
        if (!drain()) return traits_type::eof();
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain()
    {
        const char* next = pbase();
        while (next < pptr() && firstError == 0) {
            const ssize_t written = ::write(STDOUT_FILENO, next, static_cast<std::size_t>(pptr() - next));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                firstError = written < 0 ? errno : EIO;
                break;
            }
            next += written;
        }
        setp(buffer_, buffer_ + sizeof buffer_);
        return firstError == 0;
    }

    char buffer_[1 << 16];
};

}  // namespace

void install()
{
    // Never destroyed: std::cout is flushed once more after every static object has gone.
    static DescriptorBuffer* const buffer = new DescriptorBuffer;
    std::cout.rdbuf(buffer);
}

int error() { return firstError; }

}  // namespace vorlanix::tool::standardOutput
