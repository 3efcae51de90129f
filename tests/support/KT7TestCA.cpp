/*
 * Drives the openssl command line to build a throwaway authority and sign certificates with it,
 * all inside one temporary folder. The constructor lays out the files that `openssl ca` needs and
 * makes the self-signed root; Issue then makes a key and request for each certificate and signs
 * it. Both go through Tool, which gathers the output of every command in one log.
 */
#include "KT7TestCA.h"

#include <filesystem>

namespace kt7test {

// A command that cannot be started gives -1 and so counts as failed, like a nonzero exit status.
bool TestCA::Tool(std::initializer_list<std::string> args) {
  std::string out;
  int rc = Run("openssl", args, &out);
  log_ += out;
  return rc == 0;
}

TestCA::TestCA(const std::string& name) {
  caCert_ = dir_.file("ca.pem");
  caKey_ = dir_.file("ca.key");
  std::filesystem::create_directories(dir_.file("newcerts"));
  WriteFile(dir_.file("index.txt"), "");
  WriteFile(dir_.file("serial"), "1000\n");
  WriteFile(dir_.file("ca.cnf"),
            "[ ca ]\ndefault_ca = d\n[ d ]\ndir = " + dir_.path() + "\ndatabase = " + dir_.file("index.txt") +
                "\nnew_certs_dir = " + dir_.file("newcerts") + "\nserial = " + dir_.file("serial") +
                "\ndefault_md = sha256\npolicy = p\nunique_subject = no\ncopy_extensions = none\n"
                "[ p ]\ncommonName = supplied\n");
  ok_ = Tool({"req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "3", "-nodes", "-keyout", caKey_, "-out",
              caCert_, "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
              "keyUsage=critical,keyCertSign,cRLSign"});
}

CertFiles TestCA::Issue(const std::string& id, const std::string& altNames, bool expired, bool clientAuth) {
  CertFiles f{dir_.file(id + ".pem"), dir_.file(id + ".key"), dir_.file(id + ".both.pem")};
  std::string csr = dir_.file(id + ".csr"), ext = dir_.file(id + ".ext");
  std::string e = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n";
  e += clientAuth ? "extendedKeyUsage=clientAuth\n" : "extendedKeyUsage=serverAuth\n";
  if (!altNames.empty()) e += "subjectAltName=" + altNames + "\n";
  WriteFile(ext, e);
  bool good =
      Tool({"req", "-newkey", "rsa:2048", "-sha256", "-nodes", "-keyout", f.key, "-out", csr, "-subj", "/CN=" + id});
  // The `ca` command takes explicit start and end dates, which an already expired certificate
  // needs; `-days` in the other branch counts from now.
  if (expired)
    good = good && Tool({"ca", "-batch", "-config", dir_.file("ca.cnf"), "-cert", caCert_, "-keyfile", caKey_, "-in",
                         csr, "-out", f.cert, "-notext", "-startdate", "20200101000000Z", "-enddate", "20200102000000Z",
                         "-extfile", ext});
  else
    good = good && Tool({"x509", "-req", "-in", csr, "-CA", caCert_, "-CAkey", caKey_, "-CAcreateserial", "-days", "2",
                         "-sha256", "-extfile", ext, "-out", f.cert});
  if (good) WriteFile(f.both, ReadFile(f.cert) + ReadFile(f.key));
  // After a failed step the caller gets three empty paths, never a mix of usable and missing
  // files.
  if (!good) f = CertFiles{};
  return f;
}

}  // namespace kt7test
