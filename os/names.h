// The system layer (os/os.h): names as Windows gives them, for the
// command line, which hands them on to the replace (names.cpp, common).
#pragma once

#include <string>
#include <string_view>

namespace dtmfgen::sys {

// A Windows name is a string of UTF-16 code units that need not be valid
// UTF-16 (an unpaired surrogate is a legal name); the program carries it
// as WTF-8, UTF-8 that also encodes a lone surrogate as its three bytes,
// so that every name comes back unit for unit.

// The WTF-8 bytes of the code units s. Throws std::bad_alloc.
std::string to_wtf8(std::u16string_view s);

// The code units that the WTF-8 bytes s encode, into out; false where s is
// not WTF-8 (a stray or missing continuation byte, an overlong form, a
// value past U+10FFFF, a NUL), out then unspecified. Throws std::bad_alloc.
bool from_wtf8(std::string_view s, std::u16string& out);

} // namespace dtmfgen::sys
