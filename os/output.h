// The system layer (os/os.h): a writer's output, and the memory it is
// made in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace dtmfgen::sys {

// A part of a writer's output.
struct Part {
    const unsigned char* data;
    std::size_t size;
};

// Writes the parts to fd in order, whole, however the system splits them;
// parts is used up meanwhile. False when a write failed.
bool write_parts(int fd, std::span<Part> parts);

// The offset where fd stands, or -1 where it cannot seek.
std::int64_t offset_of(int fd);

// Writes the size bytes at data to fd at offset at, while fd stays where
// it stands. False when the write failed or was short.
bool write_at(int fd, const unsigned char* data, std::size_t size, std::int64_t at);

// True when what was written to fd can be written over at its offsets
// (write_at(), set_offset()): a file on a disk, open for writing, not in
// append mode (where a positioned write appends).
bool rewritable(int fd);

// Moves fd to offset at. False where it cannot seek.
bool set_offset(int fd, std::int64_t at);

// ---- its memory --------------------------------------------------------------

// size bytes (size > 0) of memory for a buffer that is written before it
// is read, so that none of it need be zeroed first: in huge pages where the
// system has them (Linux: transparent huge pages, the buffer aligned to
// 2 MiB), so that touching it costs a fault per 2 MiB rather than per
// page; null where it cannot be had. give_pages() gives it back.
void* take_pages(std::size_t size);
void give_pages(void* p, std::size_t size) noexcept;

} // namespace dtmfgen::sys
