// SPDX-License-Identifier: MIT
// Linked in place of libc++abi's demangler, whose only caller here is the
// handler that names an uncaught exception's type: that name comes mangled,
// and no start pays to relocate the demangler's tables.
#include <cstddef>

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): libc++abi's name
extern "C" char* __cxa_demangle(const char* /*mangled*/, char* /*buffer*/, std::size_t* /*length*/,
                                int* status)
{
    if (status != nullptr)
        *status = -2; // not a name it can demangle
    return nullptr;
}
