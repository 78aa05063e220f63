#pragma once

// The heap in use as glibc's allocator counts it (mallinfo2): every malloc, the TLS and
// crypto libraries' included, which a counting operator new does not see. Read before and
// after the objects measured, in the same run; free pages are given back first, so that
// what the allocator merely keeps does not blur the difference. A sanitizer build's
// allocator is not glibc's: there it reads 0.

#include <malloc.h>

#include <cstddef>

namespace kestrune::bench {

inline std::size_t heap_in_use() {
    malloc_trim(0);
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace kestrune::bench
