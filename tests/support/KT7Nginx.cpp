/*
 * Runs an nginx whose configuration, logs, temporary files and document root all sit in one
 * private folder. The constructor makes the document root, Put fills it, and Start picks a port,
 * writes the configuration and launches the server through proc_.
 */
#include "KT7Nginx.h"

#include <unistd.h>

#include <filesystem>

namespace kt7test {

Nginx::Nginx() { std::filesystem::create_directories(dir_.file("html")); }

// rel must not be absolute, or the join would drop the root.
void Nginx::Put(const std::string& rel, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(root()) / rel;
  std::filesystem::create_directories(p.parent_path());
  WriteFile(p.string(), content);
}

bool Nginx::Start(const std::string& body, const std::string& httpExtra, bool tls, const std::string& cert,
                  const std::string& key, const std::string& serverExtra) {
  // Chosen anew by each Start, so port() is to be read afterwards.
  port_ = FreePort();
  std::string d = dir_.path();
  std::string conf;
  // Started as root, nginx would otherwise switch its workers to another user, who may lack access
  // to the folder.
  if (geteuid() == 0) conf += "user root root;\n";
  conf += "worker_processes " + std::to_string(workers_) + ";\nerror_log " + d + "/error.log info;\npid " + d + "/nginx.pid;\n";
  // Room for a client per thread of the many-threads tests and benchmarks.
  conf += "events { worker_connections 512; }\n";
  conf += "http {\n  access_log " + d + "/access.log;\n";
  conf += "  client_body_temp_path " + d + "/cbody;\n  proxy_temp_path " + d + "/proxy;\n";
  conf += "  fastcgi_temp_path " + d + "/fcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n";
  conf += "  default_type application/octet-stream;\n" + httpExtra + "\n";
  conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + (tls ? " ssl" : "") + ";\n";
  conf += "    server_name localhost;\n    root " + root() + ";\n";
  if (tls) conf += "    ssl_certificate " + cert + ";\n    ssl_certificate_key " + key + ";\n";
  conf += serverExtra + "\n" + body + "\n  }\n}\n";
  WriteFile(dir_.file("nginx.conf"), conf);
  // "daemon off" keeps the master as the spawned process, which proc_ can then wait for and stop.
  return proc_.Start(
      {"/usr/sbin/nginx", "-p", d, "-c", dir_.file("nginx.conf"), "-g", "daemon off; master_process on;"}, port_,
      dir_.file("stdout.log"));
}

std::string Nginx::log() const { return ReadFile(dir_.file("error.log")) + ReadFile(dir_.file("stdout.log")); }

}  // namespace kt7test
