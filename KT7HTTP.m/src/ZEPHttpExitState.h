#pragma once
// What the WinInet status callback and the close wait need to know of the
// process's exit: whether HTTPOnExit was called. From then on WinInet
// notifications are ignored, so nothing would ever end a close wait.

// True once HTTPOnExit has been called.
bool ZEPHttpOnExitSeen();
