// trajectory_import: converts the allele counts of a VCF, BCF or sync file
// to the table trajectory_pvalue reads, on standard output. The only code
// that opens the input, touches the standard streams or chooses the exit
// status.
#include <fcntl.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "driver/trajectory_table.h"
#include "import/sync_reader.h"
#include "import/trajectory_import.h"
#include "import/vcf_reader.h"

namespace {

constexpr int exit_bad_input = 1;
constexpr int exit_io_error = 2;

long read_fd(void* context, char* buffer, std::size_t size) {
  return static_cast<long>(::read(*static_cast<int*>(context), buffer, size));
}

// Returns false with errno set when the bytes could not all be written.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Diagnostics are best effort: there is nowhere left to report their
// failure.
void write_message(std::string_view text) { (void)write_all(2, text); }

std::string reason(int error_number) {
  return error_number != 0 ? std::strerror(error_number) : "unknown error";
}

int fail_output() {
  write_message("Error: cannot write the output: " + reason(errno) + ".\n");
  return exit_io_error;
}

int fail_input(int error_number) {
  write_message("Error: cannot read the input: " + reason(error_number) +
                ".\n");
  return exit_io_error;
}

int fail_open(const std::string& path, int error_number) {
  write_message("Error: cannot open \"" + path + "\": " + reason(error_number) +
                ".\n");
  return exit_bad_input;
}

int fail(const tp::import::Status& status) {
  write_message(status.message);
  return exit_bad_input;
}

int run_sync(const tp::import::Options& options) {
  int fd = 0;
  if (options.path != "-") {
    fd = ::open(options.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_open(options.path, errno);
    // A directory opens, but only fails at the first read.
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode))
      return fail_open(options.path, EISDIR);
  }
  tp::LineReader reader(read_fd, &fd);
  tp::import::SyncReader sync(options.columns);
  std::string out;
  std::string_view line;
  for (;;) {
    const auto status = reader.next(line);
    if (status == tp::LineReader::Status::end) break;
    if (status == tp::LineReader::Status::error)
      return fail_input(reader.error_number());
    out.clear();
    const tp::import::Status converted = sync.convert(line, out);
    if (!converted.ok) return fail(converted);
    if (!write_all(1, out)) return fail_output();
  }
  out.clear();
  sync.finish(out);
  return write_all(1, out) ? 0 : fail_output();
}

int run_vcf(const tp::import::Options& options) {
  const bool from_stdin = options.path == "-";
  // htslib's own words on a failed open repeat ours; on a record it
  // cannot parse they say what is wrong, so they stay on from there.
  const htsLogLevel log_level = hts_get_log_level();
  hts_set_log_level(HTS_LOG_OFF);
  errno = 0;
  htsFile* file = hts_open(options.path.c_str(), "r");
  const int open_error = errno;
  hts_set_log_level(log_level);
  if (file == nullptr)
    return from_stdin ? fail_input(open_error)
                      : fail_open(options.path, open_error);

  int result = 0;
  {
    tp::import::VcfReader vcf(file,
                              from_stdin ? "standard input" : options.path);
    std::string out;
    tp::import::Status status = vcf.start(options.samples, out);
    if (!status.ok) {
      result = fail(status);
    } else if (!write_all(1, out)) {
      result = fail_output();
    } else {
      for (;;) {
        out.clear();
        bool end = false;
        status = vcf.next(out, end);
        if (!status.ok) {
          result = fail(status);
          break;
        }
        if (end) break;
        if (!out.empty() && !write_all(1, out)) {
          result = fail_output();
          break;
        }
      }
    }
  }
  hts_close(file);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const tp::import::OptionsResult parsed = tp::import::parse_options(args);
  if (!parsed.ok) {
    write_message(parsed.message);
    return exit_bad_input;
  }
  const tp::import::Options& options = parsed.options;
  if (options.version) {
    const std::string text = "trajectory_import " TP_VERSION "\n";
    return write_all(1, text) ? 0 : fail_output();
  }
  if (options.help)
    return write_all(1, tp::import::usage_text) ? 0 : fail_output();
  return options.format == tp::import::Format::sync ? run_sync(options)
                                                    : run_vcf(options);
}
