// Linked into every test program: a test that crashes prints where. A crash
// seen once in a hundred runs on a CI machine leaves no core file behind, so
// the log has to carry the stack: the signal, then each frame's function and
// source line, resolved by addr2line (binutils, always beside the compiler)
// against the test program and its libraries.
//
// Best effort by design: spawning a program from a signal handler is not
// async-signal-safe in general, but the process is about to die anyway and
// the default action is raised afterwards, so ctest still sees the signal.
// Sanitizer builds keep their own, better reports.
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

extern char** environ;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

char g_exe[4096];  // the program's own path: dladdr names it as it was started

void say(const char* s) { (void)!::write(2, s, std::strlen(s)); }

struct Frame {
  const char* file = nullptr;  // null when the loader does not know the address
  char off[24] = {};
};

// Where a frame's code lies: the module and the offset in it. `exact`: pc is
// the faulting instruction itself, not a return address (which points past
// its call).
Frame locate(void* pc, bool exact) {
  Frame f;
  Dl_info di{};
  if (!::dladdr(pc, &di) || !di.dli_fname) {
    std::snprintf(f.off, sizeof f.off, "%p", pc);
    return f;
  }
  auto off = reinterpret_cast<std::uintptr_t>(pc) - reinterpret_cast<std::uintptr_t>(di.dli_fbase) - (exact ? 0 : 1);
  // Libraries come with the loader's absolute path; the program itself with
  // the name it was started by, possibly relative or empty.
  f.file = di.dli_fname[0] == '/' || g_exe[0] == 0 ? di.dli_fname : g_exe;
  std::snprintf(f.off, sizeof f.off, "%#lx", static_cast<unsigned long>(off));
  return f;
}

// One addr2line run per module (a large test program takes a second to
// load), printing "offset: function at file:line" with inlined callers.
void resolve(const char* file, Frame* frames, int n) {
  char a0[] = "addr2line", a1[] = "-a", a2[] = "-C", a3[] = "-f", a4[] = "-i", a5[] = "-p", a6[] = "-e";
  char* argv[80] = {a0, a1, a2, a3, a4, a5, a6, const_cast<char*>(file)};
  int k = 8;
  for (int i = 0; i < n && k < 79; ++i)
    if (frames[i].file == file) argv[k++] = frames[i].off;
  argv[k] = nullptr;
  say("  in ");
  say(file);
  say(":\n");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, 2, 1);
  pid_t pid;
  if (::posix_spawnp(&pid, "addr2line", &fa, nullptr, argv, environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  } else {
    say("  (addr2line not found)\n");
  }
  posix_spawn_file_actions_destroy(&fa);
}

void* fault_pc(void* uc) {
  if (!uc) return nullptr;
  const auto& m = static_cast<ucontext_t*>(uc)->uc_mcontext;
#if defined(__x86_64__)
  return reinterpret_cast<void*>(m.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(m.pc);
#else
  (void)m;
  return nullptr;
#endif
}

void on_fatal(int sig, siginfo_t* info, void* uc) {
  static volatile sig_atomic_t entered = 0;
  if (entered == 0) {
    entered = 1;
    char head[200];
    // The faulting address means something for a memory or arithmetic fault only.
    const bool fault = sig != SIGABRT && info && info->si_code > 0;
    std::snprintf(head, sizeof head, "\n*** test program died: signal %d (%s), address %p, thread %ld\n", sig,
                  ::strsignal(sig), fault ? info->si_addr : nullptr, static_cast<long>(::gettid()));
    say(head);
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    // The handler and the kernel's return trampoline come first; the stack
    // proper starts at the interrupted instruction when it is on it.
    void* pc = fault_pc(uc);
    int first = 0;
    for (int i = 0; i < n; ++i)
      if (frames[i] == pc) first = i;
    static Frame located[64];
    const int count = n - first;
    for (int i = 0; i < count; ++i) {
      located[i] = locate(frames[first + i], i == 0 && frames[first] == pc);
      char line[200];
      std::snprintf(line, sizeof line, "#%d %s+%s\n", i, located[i].file ? located[i].file : "?", located[i].off);
      say(line);
    }
    for (int i = 0; i < count; ++i) {
      if (!located[i].file) continue;
      bool seen = false;
      for (int j = 0; j < i && !seen; ++j) seen = located[j].file == located[i].file;
      if (!seen) resolve(located[i].file, located, count);
    }
    say("*** end of stack\n");
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

struct Install {
  Install() {
    if (kSanitized) return;
    const auto n = ::readlink("/proc/self/exe", g_exe, sizeof g_exe - 1);
    g_exe[n > 0 ? n : 0] = 0;
    // A stack overflow needs a stack of its own to report on (main thread).
    static char alt[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt;
    ss.ss_size = sizeof alt;
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa{};
    sa.sa_sigaction = on_fatal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(s, &sa, nullptr);
  }
} const install;

}  // namespace
