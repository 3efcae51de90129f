/*
 * Writes a tinyproxy configuration into the object's own temporary folder and starts the proxy
 * from it, in a single attempt.
 */
#include "KT7TinyProxy.h"

#include <unistd.h>

namespace kt7test {

bool TinyProxy::Start(const std::string& user, const std::string& password) {
  port_ = FreePort();
  std::string conf = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\n";
  if (geteuid() == 0) conf += "User root\nGroup root\n";
  conf += "LogFile \"" + dir_.file("tinyproxy.log") + "\"\nLogLevel Info\nMaxClients 32\n";
  conf += "Allow 127.0.0.1\nDisableViaHeader Yes\n";
  // Without a user name the password is ignored and the proxy asks for no login.
  if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
  WriteFile(dir_.file("tinyproxy.conf"), conf);
  return proc_.Start({"/usr/bin/tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf")}, port_, dir_.file("stdout.log"));
}

}  // namespace kt7test
