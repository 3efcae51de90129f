// The step-by-step CAS login and its error record.
#include "QVNCASLogin.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KT7Ascii.h"
#include "KT7WinError.h"
#include "KT7WinInet.h"
#include "QVNCASLoginInternal.h"
#include "QVNSysCASInternal.h"
#include "QVNSysCASTools.h"
#include "QVNSysTimer.h"
#include "ZEPHttpClient.h"
#include "ZEPSysCookie.h"

// ---- the error record --------------------------------------------------------

namespace {

// Copies the new text before freeing the old, so a caller may pass the field's own text. A null
// text leaves the field as it was; emptying a field takes Clear.
void Replace(char*& field, const char* text) {
  if (!text) return;
  char* copy = strdup(text);
  if (!copy) return;  // out of memory: the field keeps its earlier text
  free(field);
  field = copy;
}

// Resets the pointer after freeing, so a second Clear or a later Replace frees null, which does
// nothing.
void Clear(char*& field) {
  free(field);
  field = nullptr;
}

}  // namespace

// The null start matters: Replace and Clear free whatever a field holds.
QVNCASLoginError::QVNCASLoginError()
    : _Catalog(nullptr), _Key(nullptr), _Param1(nullptr), _Param2(nullptr), _Param3(nullptr) {}

QVNCASLoginError::~QVNCASLoginError() {
  Clear(_Catalog);
  Clear(_Key);
  Clear(_Param1);
  Clear(_Param2);
  Clear(_Param3);
}

// Delegating to the default constructor first makes the fields null, so the Clear calls in the
// assignment have nothing stray to free.
QVNCASLoginError::QVNCASLoginError(const QVNCASLoginError& other) : QVNCASLoginError() { *this = other; }

QVNCASLoginError& QVNCASLoginError::operator=(const QVNCASLoginError& other) {
  // On self-assignment the loop below would free each text before copying it.
  if (this == &other) return *this;
  // Both arrays list the fields in the same order; a new field has to be added at the same place
  // in each, and to the loop's count.
  char** mine[] = {&_Catalog, &_Key, &_Param1, &_Param2, &_Param3};
  const char* theirs[] = {other._Catalog, other._Key, other._Param1, other._Param2, other._Param3};
  for (int k = 0; k < 5; ++k) {
    // Replace ignores null, so without this step a null field in the source would leave the old
    // text here.
    Clear(*mine[k]);
    Replace(*mine[k], theirs[k]);
  }
  return *this;
}

// Stores copies of the texts. A null argument keeps what that field already held, so a reused
// record can still carry a parameter from an earlier call.
void QVNCASLoginError::setError(const char* catalog, const char* key, const char* param1, const char* param2,
                                const char* param3) {
  Replace(_Catalog, catalog);
  Replace(_Key, key);
  Replace(_Param1, param1);
  Replace(_Param2, param2);
  Replace(_Param3, param3);
}

namespace {

// Gives a fixed key to three failure results; null tells the caller to build a key from the name
// of its step instead.
const char* ServiceKey(int result) {
  switch (result) {
    case -404:
      return "CASLogon_SERVICE_NOT_FOUND";
    case -408:
      return "CASLogon_SERVICE_TIMEOUT";
    case -503:
      return "CASLogon_SERVICE_UNAVAILABLE";
    default:
      return nullptr;
  }
}

}  // namespace

// Returns S_OK when the result has a service key, 1 when the key is built from the step, and
// E_FAIL when nothing could be recorded. For example, step "CAS_AUTH" with result 7 stores
// "ERR_CAS_AUTH_FAILED" and returns 1.
HRESULT QVNAnalyzeHttpResponseStatusError(int& result, ZEPHttpClient&, QVNCASLoginError* error, const char* param1,
                                          const char* step) {
  if (const char* key = ServiceKey(result)) {
    if (!error) return E_FAIL;
    error->setError(QVN_CAS_LOGIN_CATALOG, key, param1, nullptr, nullptr);
    return S_OK;
  }
  if (!error || !step) return E_FAIL;
  std::string key = std::string("ERR_") + step + "_FAILED";
  error->setError(QVN_CAS_LOGIN_CATALOG, key.c_str(), param1, nullptr, nullptr);
  return 1;
}

// ---- service-URL normalisation --------------------------------------------------

std::string QVNCASNormalizeServiceUrl(const char* url, const char* suffix) {
  if (!url || strlen(url) < 8 || strncmp(url, "http", 4) != 0) return std::string();
  bool https = url[4] == 's';
  size_t schemeLength = https ? 8 : 7;
  std::string out(url, schemeLength);
  const char* defaultPort = https ? "443" : "80";
  // A literal IPv6 address starts with '[' and contains colons, so it gets its own states; in
  // kHost its first colon would be taken for the start of a port.
  enum { kHost, kBracket, kAfterBracket, kPort, kPath } state = url[schemeLength] == '[' ? kBracket : kHost;
  std::string port;
  auto endPort = [&] {
    if (port != defaultPort) out += ":" + port;
    port.clear();
  };
  for (const char* p = url + schemeLength; *p; ++p) {
    char c = *p;
    switch (state) {
      case kHost:
        if (c == ':') {
          state = kPort;
        } else {
          // Only the host is put in lower case; kPath copies its characters unchanged, since paths
          // can be case-sensitive.
          out += kt7text::LowerAscii(c);
          if (c == '/') state = kPath;
        }
        break;
      case kBracket:
        out += c;
        if (c == ']') state = kAfterBracket;
        break;
      case kAfterBracket:
        if (c == ':') {
          state = kPort;
        } else if (c == '/') {
          out += c;
          state = kPath;
        }
        break;
      case kPort:
        if (c == '/') {
          endPort();
          out += c;
          state = kPath;
        } else {
          port += c;
        }
        break;
      case kPath:
        out += c;
        break;
    }
  }
  if (state == kPort) endPort();
  if (suffix) out += suffix;
  return out;
}

// ---- the login ---------------------------------------------------------------------

namespace {

// Searched for in the last answer when the caller gives no stop text.
const char kDefaultStop[] = "You have successfully logged into the Central Authentication Service";
const char kNoCache[] = "Cache-control: no-cache\r\n";
const char kKorbeth[] = "Korbeth";
const char kWardgate[] = "WARDGATE";
// Redirects stay unfollowed so that Run can read each Location header and check where it leads
// before sending anything there.
const int kNoRedirect = INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_AUTO_REDIRECT;
const HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);
const size_t kReasonMax = 1023;
const size_t kDumpCut = 1024;

// The message is itself the printf format, so it may hold at most one conversion, a %s for arg.
// Flushing makes each message appear at once, even when output is buffered.
void Say(const char* format, const char* arg = nullptr) {
  printf(format, arg);
  fflush(stdout);
}

// The format attribute lets the compiler check the arguments of each call against its format
// string.
void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

// Copies one response header into a string and frees the client's buffer. A non-null index is
// passed through to step over repeated headers. The text may be empty while *ok is true, which is
// why callers that need a value test both.
std::string Header(ZEPHttpClient& client, unsigned query, const char* name, LONGLONG* index, bool* ok) {
  char* text = nullptr;
  LONGLONG length = 0;
  int hr = client.GetResponseHeaders(&text, &length, index, query, name);
  *ok = hr == 0 && text;
  std::string out = text ? std::string(text, static_cast<size_t>(length > 0 ? length : 0)) : std::string();
  free(text);
  return out;
}

// Every "ticket=" value, "CASTGC=" value and the login ticket in a text
// shown on standard output, masked.
std::string MaskText(std::string text, const std::string& loginTicket) {
  // An empty ticket must be skipped: find would match it at the same position forever and the text
  // would grow without end.
  if (!loginTicket.empty())
    for (size_t at = text.find(loginTicket); at != std::string::npos; at = text.find(loginTicket, at))
      text.replace(at, loginTicket.size(), kQVNCASMask);
  for (const char* key : {"ticket=", "CASTGC="}) {
    size_t keyLength = strlen(key);
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      size_t start = at + keyLength;
      // The value runs up to the first delimiter or the end of the text, so in "ticket=ST-1&a=2"
      // only "ST-1" is replaced.
      size_t end = text.find_first_of("&;\"'<> \t\r\n#", start);
      if (end == std::string::npos) end = text.size();
      text.replace(start, end - start, kQVNCASMask);
      // The search resumes behind the mask, so each key is handled once.
      at = start + strlen(kQVNCASMask);
    }
  }
  return text;
}

std::string Cut(std::string text) {
  // A text of 1024 characters or more becomes 1020 characters plus "[+]", 1023 in all.
  if (text.size() >= kDumpCut) text = text.substr(0, kDumpCut - 4) + "[+]";
  return text;
}

class Login {
 public:
  // User and password are copied, while expected, stop, error and tgc are kept as plain pointers
  // and must outlive the object.
  Login(const char* expected, const char* user, const char* password, const char* stop, QVNCASLoginError* error,
        char** tgc, int verbose)
      : expected_(expected),
        user_(user ? user : ""),
        password_(password ? password : ""),
        stop_(stop ? stop : kDefaultStop),
        error_(error),
        tgc_(tgc),
        verbose_(verbose),
        client_(nullptr, 1, 1) {}

  ~Login() {
    free(body_);
    // Writing through a volatile pointer keeps the compiler from dropping the wipe as dead stores
    // just before the string is destroyed.
    volatile char* wipe = password_.data();
    for (size_t k = 0; k < password_.size(); ++k) wipe[k] = 0;
  }

  HRESULT Run(const std::string& service, bool haveTicketCookie);
  bool reachedCas() const { return reachedCas_; }
  const std::string& formUrl() const { return formUrl_; }

 private:
  // One GET or POST of the exchange, framed in the verbose dump.
  // `dumpNow` false leaves the answer's dump to the caller, who first learns
  // which of its texts are secrets.
  int Send(const char* name, const std::string& url, const std::string* form, bool accept, bool dumpNow = true);
  void Dump(const std::string& url);
  // Records the key if the caller gave an error record, prints the message if there is one, and
  // returns E_FAIL so that callers can write "return Fail(...)".
  HRESULT Fail(const char* key, const char* param1, const char* message = nullptr) {
    if (error_) error_->setError(QVN_CAS_LOGIN_CATALOG, key, param1, nullptr, nullptr);
    if (message) Say(message);
    return E_FAIL;
  }
  // A failed request: the service key of -404, -408, -503, else the step key.
  HRESULT FailStep(int result, const char* step, const char* param1) {
    // Step "CAS_AUTH" gives "ERR_CAS_AUTH_FAILED", the same key Refused uses; here it comes with a
    // param1, there with null.
    std::string key = std::string("ERR_") + step + "_FAILED";
    const char* service = ServiceKey(result);
    Fail(service ? service : key.c_str(), param1);
    if (error_) Say("*** ERROR: [%s]\n", service ? service : key.c_str());
    return E_FAIL;
  }
  // The credentials answer neither redirected nor failed: the server
  // refused them, with a reason when its version gives one.
  HRESULT Refused();
  std::string Location(bool* ok) { return Header(client_, HTTP_QUERY_LOCATION, nullptr, nullptr, ok); }

  const char* expected_;
  std::string user_, password_;
  const char* stop_;
  QVNCASLoginError* error_;
  // The caller's ticket cookie slot; Run replaces the pointer when the credentials answer sets a
  // CASTGC cookie.
  char** tgc_;
  // Any nonzero value prints the request and response frames; from 1 the elapsed time is added,
  // from 2 the cookies, from 3 the body.
  int verbose_;
  ZEPHttpClient client_;
  ZEPSysElapseTime watch_;
  // Owned here and freed at the start of each Send, so pointers into it do not outlive the next
  // request.
  char* body_ = nullptr;
  // Empty until request 2a is answered; from then on MaskText hides it in the dumps.
  std::string lt_;
  std::string formUrl_;
  bool reachedCas_ = false;
  // True once *tgc_ points to a copy made here, the only case in which it may be freed.
  bool tookTgc_ = false;
};

// Returns the client's result, where 0 means success, and leaves the answer in body_ and its
// headers in client_ for Location, Dump and Refused to read before the next Send.
int Login::Send(const char* name, const std::string& url, const std::string* form, bool accept, bool dumpNow) {
  free(body_);
  body_ = nullptr;
  if (accept) client_.AddRequestHeaders(kQVNCASAccept, HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA);
  if (verbose_) {
    Line("==DBG== ==================================================\n");
    Line("==DBG== REQUEST #%s:\n", name);
    if (form) {
      // The form itself is not printed, as it carries the password, and the URL is cut at its
      // query.
      Line("==DBG==  - POST [%s]\n", MaskText(url.substr(0, url.find('?')), lt_).c_str());
      Line("==DBG==  - Ref: [%s]\n", MaskText(formUrl_, lt_).c_str());
    } else {
      Line(strcmp(name, "3") == 0 ? "==DBG==  - GET  [%s]\n" : "==DBG==  - GET [%s]\n", MaskText(url, lt_).c_str());
    }
  }
  watch_.Start();
  int length = 0;
  int hr;
  if (form) {
    // The POST names the login form as its referer, so formUrl_ must be set before a form is sent.
    std::string referer = "Referer: " + formUrl_ + "\r\n";
    client_.AddRequestHeaders(kNoCache, HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA);
    client_.AddRequestHeaders(referer.c_str(), HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA);
    hr = client_.Post(url.c_str(), kNoRedirect, form->data(), static_cast<LONGLONG>(form->size()), 0, nullptr, &body_,
                      &length);
  } else {
    hr = client_.Get(url.c_str(), kNoRedirect, &body_, &length, nullptr);
  }
  if (verbose_) {
    Line("==DBG== --------------------------------------------------\n");
    Line("==DBG== RESPONSE #%s (%d)\n", name, hr);
    if (dumpNow) Dump(url);
  }
  return hr;
}

// Reads the state left by the latest Send: the headers in client_, the body, and the time since
// watch_ was started. It has to run before another request replaces them.
void Login::Dump(const std::string& url) {
  if (verbose_ < 1) return;
  if (verbose_ >= 2) {
    LONGLONG index = 0;
    for (;;) {
      LONGLONG before = index;
      bool ok = false;
      std::string v = Header(client_, HTTP_QUERY_SET_COOKIE, nullptr, &index, &ok);
      if (!ok) break;
      Line("==DBG==  - set-cookie : [%s]\n", Cut(QVNCASMaskSetCookie(v)).c_str());
      // Stops if the client did not advance the index; otherwise the same header could be read
      // forever.
      if (index <= before) break;
    }
    char* cookies = nullptr;
    if (ZEPSysGetCookie(url.c_str(), nullptr, &cookies, ZEPSYS_COOKIE_HEADER | ZEPSYS_COOKIE_ONE_PER_LINE) >= 0 &&
        cookies)
      Line("==DBG==  - cookies    : [\n%s]\n", Cut(QVNCASMaskCookies(cookies)).c_str());
    free(cookies);
  }
  if (verbose_ >= 3) Line("==DBG==  - body       : [%s]\n", body_ ? MaskText(body_, lt_).c_str() : "<null>");
  LONGLONG elapsed = watch_.GetElapse();
  // The count is divided by 1000 to show milliseconds, so 250000 prints as 250; a negative value
  // is printed as it is.
  Line("==DBG==  - elapsed    = %7.0f ms\n", elapsed < 0 ? static_cast<double>(elapsed) : elapsed / 1000.0);
}

// Works on the answer to request 2b, still held in client_ and body_. A missing version header
// counts as "1", which ends with the general key; any other version, even an empty one, leads to a
// search of the body for a reason.
HRESULT Login::Refused() {
  Say("*** ERROR: CAS server did not redirect to service - Trying to retrieve CAS error message\n");
  const char* name = "X-QV-IAM-VERSION: ";
  char* text = nullptr;
  LONGLONG length = 0;
  std::string version;
  if (client_.GetResponseHeaders(&text, &length, nullptr, HTTP_QUERY_CUSTOM, name) != 0) {
    Say("*** ERROR: Failed to get header %s\n", name);
    version = "1";
    if (verbose_) Say("INFO: No CAS server version was returned - Assuming v1.\n");
  } else if (!text || !*text) {
    Say("*** WARNING: no header value for %s\n", name);
  } else {
    version = text;
    if (verbose_) Say("INFO: CAS server version is: %s\n", text);
  }
  free(text);
  if (version == "1") return Fail("ERR_CAS_AUTH_FAILED", nullptr, "*** ERROR: Wrong authentication ?\n");
  std::string reason;
  bool found = false;
  if (body_) {
    // Each search starts where the one before it matched, and a miss carries null to the end. In
    // "errorMsgs":{"code":"E12"} the offset 6 skips "code" with its quotes, and the text between
    // the next two quotes, E12, is the reason.
    const char* at = strstr(body_, "\"errorMsgs\"");
    const char* brace = at ? strchr(at, '{') : nullptr;
    const char* code = brace ? strstr(brace, "\"code\"") : nullptr;
    const char* open = code ? strchr(code + 6, '"') : nullptr;
    const char* close = open ? strchr(open + 1, '"') : nullptr;
    if (close) {
      reason.assign(open + 1, close);
      if (reason.size() > kReasonMax) reason.resize(kReasonMax);
      found = true;
    }
  }
  if (!found)
    return Fail("ERR_CAS_AUTH_FAILED", nullptr,
                "*** ERROR: Could not find reason from CAS response - Wrong authentication ?\n");
  if (error_)
    error_->setError(QVN_CAS_LOGIN_CATALOG, "ERR_CAS_AUTH_FAILED_WITH_REASON", reason.c_str(), nullptr, nullptr);
  Say("*** ERROR: CAS returned reason: [%s]\n", reason.c_str());
  return E_FAIL;
}

// Runs the exchange in order: ask the service for its CAS address, obtain a ticket URL there by
// cookie or credentials, then present that URL to the service. Each step must succeed before the
// next is sent.
HRESULT Login::Run(const std::string& service, bool haveTicketCookie) {
  // Request 1: the service sends the browser to its CAS server.
  int hr = Send("1", service, nullptr, false);
  // A negative result goes back unchanged and leaves the error record untouched; a positive one is
  // recorded under the step's key.
  if (hr < 0) return hr;
  if (hr > 0) return FailStep(hr, "N5_REQ1", kKorbeth);
  bool ok = false;
  std::string loginUrl = Location(&ok);
  if (!ok || loginUrl.empty())
    return Fail("ERR_N5_REDIRECT_MISSING_LOCATION", nullptr,
                "*** ERROR: Cannot retrieve redirection url to CAS from N5 response\n");
  // The server check compares the address without its query; with no '?' present, substr keeps the
  // whole text.
  std::string casUrl = loginUrl.substr(0, loginUrl.find('?'));
  if (verbose_) {
    Line("==DBG==  - REDIRECTED to: [%s]\n", MaskText(loginUrl, lt_).c_str());
    Line("==DBG==  - CAS url      : [%s]\n", casUrl.c_str());
    if (expected_) Line("==DBG==  - (expected)   : [%s]\n", expected_);
  }
  // The service names the server that gets the user's credentials: it must
  // be the one the caller expects, not merely share the beginning of its
  // text.
  if (expected_ && !QVNCASSameServerUnder(casUrl, expected_))
    return Fail("ERR_CAS_AUTH_UNEXPECTED_REDIRECT", nullptr, "*** ERROR: Redirection to an unexpected location\n");

  // Filled from a Location header in one of three ways: by cookie, by an existing sign-on, or by
  // credentials. Each is checked to lie under the service URL, because request 3 sends the ticket
  // there.
  std::string ticketUrl;
  if (haveTicketCookie) {
    // Request 2: the ticket-granting cookie buys a service ticket.
    reachedCas_ = true;
    // The cookie text is not handed to Send; its presence only selected this branch.
    hr = Send("2", loginUrl, nullptr, true);
    if (verbose_) {
      char* cookies = nullptr;
      if (ZEPSysGetCookie(casUrl.c_str(), nullptr, &cookies, 0) >= 0 && cookies)
        Line("==DBG==  - cookie [%s]\n", QVNCASMaskCookies(cookies).c_str());
      free(cookies);
    }
    if (hr != 0) return FailStep(hr, "CAS_REQ_ST", kWardgate);
    std::string location = Location(&ok);
    if (verbose_) {
      Line("==DBG==  - loc: [%s]\n", MaskText(location, lt_).c_str());
      Line("==DBG==  - n5 : [%s]\n", service.c_str());
    }
    if (!ok || location.empty())
      return Fail("ERR_CAS_AUTH_MISSING_REDIRECT", nullptr,
                  "*** ERROR: Cannot retrieve redirection url from CAS response\n");
    if (!QVNCASUrlUnder(location, service))
      return Fail("ERR_CAS_AUTH_UNEXPECTED_REDIRECT", nullptr, "*** ERROR: Redirection to an unexpected location\n");
    ticketUrl = location;
  } else {
    // Request 2a: a login ticket for the form.
    reachedCas_ = true;
    // The parameter is joined with '&', which relies on the redirect URL already having a query.
    formUrl_ = loginUrl + "&type=1";
    hr = Send("2a", formUrl_, nullptr, true, false);
    // The answer holds the login ticket: it is known before the dump.
    const char* first = hr == 0 && body_ ? strchr(body_, '"') : nullptr;
    // The login ticket is the first quoted text in the body: an answer holding "LT-5" gives LT-5.
    const char* second = first ? strchr(first + 1, '"') : nullptr;
    if (second) lt_.assign(first + 1, second);
    if (verbose_) Dump(formUrl_);
    if (hr != 0) return FailStep(hr, "CAS_REQ_LT", kWardgate);
    std::string location = Location(&ok);
    if (ok && !location.empty()) {
      // Already signed on: the CAS server hands out the service ticket.
      if (!QVNCASUrlUnder(location, service))
        return Fail("ERR_CAS_ALREADY_AUTH_UNEXPECTED_REDIRECT", nullptr,
                    "*** ERROR: Redirection to an unexpected location\n");
      ticketUrl = location;
    } else {
      if (!second)
        return Fail("ERR_CAS_REQ1_FAILED_TO_GET_LT", nullptr,
                    "*** ERROR: FAILED to retrieve CAS login ticket (protocol change !?)\n");
      if (verbose_) Line("==DBG==  - lt : [%s]\n", kQVNCASMask);

      // Request 2b: the credentials.
      std::string form = QVNCASLoginForm(user_, password_, lt_);
      hr = Send("2b", formUrl_, &form, true);
      // The form holds the password, so it is wiped straight after the POST, before any of the
      // returns below.
      volatile char* wipe = form.data();
      for (size_t k = 0; k < form.size(); ++k) wipe[k] = 0;
      if (hr != 0) return FailStep(hr, "CAS_AUTH", kWardgate);
      std::string status = Header(client_, HTTP_QUERY_STATUS_CODE, nullptr, nullptr, &ok);
      if (!ok) {
        Say("*** ERROR: Could not get HTTP status code\n");
        return E_FAIL;
      }
      // atoi gives 0 for text that is not a number, so the range test below also catches that.
      int code = atoi(status.c_str());
      if (code < 100) {
        Say("*** ERROR: (%s) is not a valid HTTP status code\n", status.c_str());
        return E_FAIL;
      }
      if (verbose_) Line("==DBG==  - http [%d]\n", code);
      // Only 302 counts as accepted credentials; any other valid status, 200 included, goes to
      // Refused.
      if (code == 302) {
        std::string location = Location(&ok);
        if (verbose_) {
          Line("==DBG==  - loc: [%s]\n", MaskText(location, lt_).c_str());
          Line("==DBG==  - n5 : [%s]\n", service.c_str());
        }
        if (!ok || location.empty())
          return Fail("ERR_CAS_AUTH_MISSING_REDIRECT", nullptr,
                      "*** ERROR: Cannot retrieve redirection url from CAS response\n");
        // The result is kept until after the cookie loop, so a CASTGC cookie reaches the caller
        // even when the redirect is then rejected.
        bool expectedPlace = QVNCASUrlUnder(location, service);
        LONGLONG index = 0;
        for (;;) {
          LONGLONG before = index;
          std::string cookie = Header(client_, HTTP_QUERY_SET_COOKIE, nullptr, &index, &ok);
          if (!ok) break;
          if (verbose_) Line("==DBG==  - cookie : [%s]\n", QVNCASMaskSetCookie(cookie).c_str());
          if (cookie.find("CASTGC=") != std::string::npos) {
            Say("INFO: CASTGC is found!\n");
            if (tgc_) {
              // The caller's earlier text stays the caller's: only the
              // pointer is replaced.
              char* copy = strdup(cookie.c_str());
              if (copy) {
                if (tookTgc_) free(*tgc_);
                *tgc_ = copy;
                tookTgc_ = true;
              }
            }
          }
          if (index <= before) break;
        }
        if (!expectedPlace)
          return Fail("ERR_CAS_AUTH_UNEXPECTED_REDIRECT", nullptr,
                      "*** ERROR: Redirection to an unexpected location\n");
        ticketUrl = location;
      } else {
        return Refused();
      }
    }
  }

  // Request 3: the service ticket goes to the service.
  hr = Send("3", ticketUrl, nullptr, false);
  // A successful request is not enough: the login counts only if the page contains the stop text.
  if (hr == 0 && body_ && strstr(body_, stop_)) {
    if (verbose_) Line("==DBG==  - INFO: found stop condition [%s]\n", stop_);
    return S_OK;
  }
  // A page without the stop text returns access denied rather than E_FAIL, so the caller can tell
  // it from a failed request. An answer with no body falls through to FailStep.
  if (hr == 0 && body_) {
    Fail("ERR_CAS_N5_UNEXPECTED_RESPONSE", kKorbeth, "*** ERROR: Unexpected response from n5 connexion\n");
    return kAccessDenied;
  }
  return FailStep(hr, "N5_AUTH_CNX", kKorbeth);
}

}  // namespace

// Picks the path, runs one Login and saves the cookies. The user and password are required only
// when *ticketCookie holds no text. A CASTGC copy placed there comes from strdup and is the
// caller's to free.
HRESULT QVNCASLogin(const char* expectedCasUrl, const char* serviceUrl, const char* serviceSuffix, const char* user,
                    const char* password, const char* stopText, QVNCASLoginError* error, char** ticketCookie,
                    int verbose) {
  bool haveTicketCookie = ticketCookie && *ticketCookie && **ticketCookie;
  if (!serviceUrl || (!haveTicketCookie && (!user || !password))) return E_INVALIDARG;
  std::string service = QVNCASNormalizeServiceUrl(serviceUrl, serviceSuffix);
  // Nothing to ask without an http(s) service.
  if (service.empty()) return E_INVALIDARG;
  HRESULT hr;
  std::string formUrl;
  bool reachedCas;
  {
    Login login(expectedCasUrl, user, password, stopText, error, ticketCookie, verbose);
    hr = login.Run(service, haveTicketCookie);
    // Both values are copied out because the Login ends with this block, which wipes its password
    // and destroys its client before the cookies are saved.
    reachedCas = login.reachedCas();
    formUrl = login.formUrl();
  }
  // Depends on a CAS request having been started, not on success, so cookies are also saved after
  // a refused login.
  if (reachedCas && QVNCASJSessionDir()) {
    SavCookies("KORBETH", serviceUrl);
    SavCookies("WARDGATE", formUrl.c_str());
  }
  return hr;
}
