#include "KT7PyServer.h"

namespace kt7test {

bool PyServer::Start(const std::string& script, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  port_ = FreePort();
  WriteFile(dir_.file("server.py"), script);
  // The shared handler of the HTTP peers, found by name beside the script.
  WriteFile(dir_.file("kt7_peer_handler.py"),
            ReadFile(std::string(KT7_SOURCE_DIR) + "/tests/support/kt7_peer_handler.py"));
  std::vector<std::string> argv{"/usr/bin/python3", "-u", dir_.file("server.py"), std::to_string(port_)};
  argv.insert(argv.end(), args.begin(), args.end());
  return proc_.Start(argv, port_, dir_.file("server.log"), env);
}

}  // namespace kt7test
