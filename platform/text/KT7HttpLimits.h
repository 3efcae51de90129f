#pragma once
// Bounds on an HTTP answer's header that every transport of the project
// keeps, so that a misbehaving server meets the same limits whichever
// driver reads it.
//
// The sizes are those the WinInet layer keeps through libcurl: one header
// line of at most 100 KiB (libcurl's CURL_MAX_HTTP_HEADER) and a header
// block of at most 300 KiB (libcurl's bound on the response headers).
#include <cstddef>
#include <cstdint>

namespace kt7text {

constexpr size_t kHttpHeaderLineMax = 100 * 1024;
constexpr size_t kHttpHeaderBlockMax = 300 * 1024;

// Win32 numbers of the failures of a header beyond these bounds, as the
// WinInet layer reports them: a block beyond its bound ends the transfer
// (ERROR_INTERNET_CONNECTION_ABORTED), a line beyond its bound cannot be
// held (ERROR_NOT_ENOUGH_MEMORY).
constexpr uint32_t kHttpHeaderBlockTooLargeError = 12030u;
constexpr uint32_t kHttpHeaderLineTooLongError = 8u;

// Default of the overall bound on reading one answer header.
constexpr uint32_t kHttpHeaderTimeoutDefaultMs = 60000;

// The overall bound, in milliseconds, on reading one answer header: the
// receive time-out bounds each wait for bytes, and this ends a header that
// keeps trickling and never completes. The environment variable
// "HTTPHeaderTimeout" (milliseconds), read once per process; unset, not a
// positive number, or 0 gives the default of 60000.
uint32_t HttpHeaderTimeoutMs();

// The same reading of one value, for the tests: the bound a text gives.
uint32_t ParseHttpHeaderTimeout(const char* text);

}  // namespace kt7text
