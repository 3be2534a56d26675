// tavelo-test-acme: the Acme-compatible test server as a program, for
// trying tavelo by hand without Acme. It serves "acme" in the directory
// given as argument (else the namespace directory) until killed, and reads
// commands on standard input, one per line, printing results on standard
// output. "help" lists them.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "9p/namespace.h"
#include "support/acme/fake_acme.h"

namespace {

using tavelo::testing::FakeAcme;

constexpr const char* kHelp =
    "windows               list windows: id, dirty flag, tag\n"
    "new NAME [BODY]       make a window named NAME\n"
    "body ID | tag ID      print the window's body or tag\n"
    "sel ID Q0 Q1          select Q0..Q1 in the body\n"
    "x ID WORD [ARG]       middle-click WORD (tag first, then body),\n"
    "                      with ARG as chorded argument\n"
    "xb ID WORD [ARG]      the same in the body only\n"
    "l ID WORD             right-click WORD in the body\n"
    "r ID WORD             shift-right-click WORD in the body (reverse)\n"
    "type ID TEXT          type TEXT at the selection (\\n is a newline)\n"
    "save ID               write the body to the window's file\n"
    "del ID                delete the window\n"
    "log LINE              make log readers get LINE (\\n is a newline)\n"
    "quit                  stop serving and exit\n";

// A backslash makes n a newline and t a tab; before any other character it just drops out, so two
// backslashes give one. A lone backslash at the end of s has nothing to escape and is kept.
std::string Unescape(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The rest of the stream after the blank that follows the current word.
std::string Rest(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  // Only one blank goes, so further leading blanks belong to the text: "type 3   x" types two
  // blanks and an x. At the end of the line the result is empty.
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  return rest;
}

template <typename T>
void Report(const tavelo::Result<T>& r) {
  if (r) {
    std::cout << "ok\n";
  } else {
    std::cout << "error: " << r.error().message() << "\n";
  }
}

// Each branch takes its arguments from the same stream in order, with >> for single words and
// Rest() last for free text.
void Command(FakeAcme& acme, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  int id = 0;
  if (cmd.empty()) return;
  if (cmd == "help") {
    std::cout << kHelp;
  } else if (cmd == "windows") {
    for (int w : acme.Windows()) {
      // A failed query shows as 0 or an empty tag, and the listing goes on.
      std::cout << w << " " << (acme.Dirty(w).value_or(false) ? 1 : 0) << " "
                << acme.Tag(w).value_or("") << "\n";
    }
  } else if (cmd == "new") {
    std::string name;
    in >> name;
    std::cout << acme.CreateWindow(name, Unescape(Rest(in))) << "\n";
  } else if (cmd == "quit") {
    acme.Stop();
    // std::exit does not destroy main's locals, so acme has to be stopped explicitly first.
    std::exit(0);
  } else if (cmd == "log") {
    acme.InjectLogLine(Unescape(Rest(in)));
    std::cout << "ok\n";
  } else if (!(in >> id)) {
    // This test also reads the id, so commands without one must be handled above it and the
    // branches below can rely on it. A mistyped "foo" is therefore told it needs a window id; only
    // "foo 1" gets as far as "unknown command".
    std::cout << "error: " << cmd << " needs a window id\n";
  } else if (cmd == "body" || cmd == "tag") {
    auto r = cmd == "body" ? acme.Body(id) : acme.Tag(id);
    if (r) {
      // An empty text still prints one newline.
      std::cout << *r << (r->ends_with('\n') ? "" : "\n");
    } else {
      Report(r);
    }
  } else if (cmd == "sel") {
    // A missing offset stays 0: "sel 3" selects 0,0.
    int q0 = 0, q1 = 0;
    in >> q0 >> q1;
    Report(acme.Select(id, q0, q1));
  } else if (cmd == "x" || cmd == "xb") {
    std::string word;
    in >> word;
    std::string rest = Rest(in);
    std::optional<std::string> arg;
    // Without ARG the argument is absent, not an empty string.
    if (!rest.empty()) arg = rest;
    bool in_tag =
        cmd == "x" && acme.Tag(id).value_or("").find(word) != std::string::npos;
    Report(acme.Execute(id, word, in_tag, arg));
  } else if (cmd == "l" || cmd == "r") {
    std::string word;
    in >> word;
    Report(acme.Look(id, word, false, /*reverse=*/cmd == "r"));
  } else if (cmd == "type") {
    Report(acme.Type(id, Unescape(Rest(in))));
  } else if (cmd == "save") {
    Report(acme.Save(id));
  } else if (cmd == "del") {
    Report(acme.Delete(id));
  } else {
    std::cout << "error: unknown command " << cmd << " (try help)\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : tavelo::p9::Namespace();
  // Blocked before Start so that threads created later inherit the mask. Otherwise one of them
  // could take the signal and its default action would end the process before Stop runs.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  FakeAcme acme;
  if (auto r = acme.Start(dir); !r) {
    std::fprintf(stderr, "tavelo-test-acme: %s\n", r.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "tavelo-test-acme: serving %s\n",
               acme.SocketPath().c_str());

  // Until a signal: then the socket is removed.
  std::thread([&acme, stop] {
    int sig = 0;
    sigwait(&stop, &sig);
    acme.Stop();
    // _Exit skips static destructors, since the main thread may still be using the standard
    // streams.
    std::_Exit(0);
  }).detach();

  std::string line;
  while (std::getline(std::cin, line)) {
    Command(acme, line);
    // Output to a pipe is buffered, so without this a driving program would wait for its answer.
    std::cout.flush();
  }
  // No more commands: keep serving until killed.
  for (;;) pause();
}
