#pragma once
// Descriptor helpers shared by the archive formats.
#include <sys/types.h>

#include <cstddef>

namespace kt7archive {
// Writes everything (retrying short writes): false on failure.
bool WriteFully(int fd, const void* data, size_t count);
// Reads until count bytes or the end: the count read, or -1 on error.
ssize_t ReadFully(int fd, void* data, size_t count);
}  // namespace kt7archive
