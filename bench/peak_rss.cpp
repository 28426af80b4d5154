// peak_rss FILE COMMAND [ARG...]: runs COMMAND and writes its peak resident
// set size in KiB to FILE, as GNU time's `-f %M -o FILE` does, for machines
// without GNU time. Exits with COMMAND's status (128 + signal if killed).
//
// bench/run cannot take this figure from Python's own wait4: Linux carries
// the peak of the memory a process had before exec into the figure of the
// program it execs, and a child forked from Python starts out holding all
// of the interpreter's pages (about 10 MiB, more than the tool itself). A
// child forked from this small program starts out with almost nothing.
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("Usage: peak_rss FILE COMMAND [ARG...]\n", stderr);
    return 125;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("peak_rss: fork");
    return 125;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "peak_rss: cannot run %s: %s\n", argv[2],
                 std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("peak_rss: wait4");
      return 125;
    }
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr || std::fprintf(out, "%ld\n", usage.ru_maxrss) < 0 ||
      std::fclose(out) != 0) {
    std::fprintf(stderr, "peak_rss: cannot write %s\n", argv[1]);
    return 125;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
