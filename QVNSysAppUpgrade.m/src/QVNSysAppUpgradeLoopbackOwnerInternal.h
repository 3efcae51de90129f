#pragma once
// Who listens on a loopback port: the launcher's fixed ports can be taken by
// any local user before the launcher starts, so the upgrade client asks the
// kernel's socket tables (/proc/net/tcp and /proc/net/tcp6) which user owns
// the listener before it hands a ticket to it.
#include <string>

enum QVNSysAppUpgradeListenerState {
  QVNSYS_LISTENER_NOT_LOOPBACK = 0,  // the URL's host is no loopback address
  QVNSYS_LISTENER_TRUSTED = 1,       // every listener belongs to root or to this user
  QVNSYS_LISTENER_FOREIGN = 2,       // a listener belongs to another user
  QVNSYS_LISTENER_NONE = 3,          // nothing listens there
  QVNSYS_LISTENER_UNKNOWN = 4,       // the socket tables cannot be read
};

// For an http(s) URL: the state of the listeners that a connection to its
// host and port could reach (on the loopback address or on any address).
// `foreignUid` receives the owner of a foreign listener.
QVNSysAppUpgradeListenerState QVNSysAppUpgradeCheckLoopbackListener(const std::string& url, unsigned& foreignUid);
