// WebSocket (placeholder while the codec is built).
#include "KT7WinInetInternal.h"
namespace kt7inet {
bool WsStart(const std::shared_ptr<Request>&, std::string*) { return false; }
void WsPoll(const std::shared_ptr<Request>&, std::vector<curl_waitfd>&) {}
void WsService(const std::shared_ptr<Request>&) {}
void WsRelease(const std::shared_ptr<Request>&) {}
BOOL WsReadStream(Request*, void*, DWORD, DWORD*, bool, std::unique_lock<std::mutex>&) { return FALSE; }
}
