#include "import/text_input.h"

#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tp::import {

namespace {

// What is wrong with compressed data, worded as for a bgzipped VCF.
constexpr const char* cut_at_block =
    "the file ends without the BGZF end-of-file block; it is probably "
    "truncated";
constexpr const char* cut_inside =
    "the file ends inside compressed data; it is probably truncated";
constexpr const char* corrupt =
    "the compressed data is corrupt; htslib cannot decompress it";

// A failed read at the end of the data says it was cut short, not that
// what came was wrong: a block cut short, a gzip stream that stops before
// its end, or a block header cut short, which leaves nothing after it.
bool cut_short(BGZF* bgzf) {
  char next;
  return (bgzf->errcode & BGZF_ERR_IO) != 0 ||
         ((bgzf->errcode & BGZF_ERR_HEADER) != 0 &&
          hpeek(bgzf->fp, &next, 1) == 0);
}

}  // namespace

Status compressed_fault(BGZF* bgzf, const std::string& name) {
  if (herrno(bgzf->fp) != 0) return {false, {}, herrno(bgzf->fp)};
  return bad_input(name + ": " + (cut_short(bgzf) ? cut_inside : corrupt));
}

TextInput::TextInput(int fd, std::string name)
    : fd_(fd), name_(std::move(name)) {}

TextInput::~TextInput() {
  // Closing what was only read cannot lose anything: the results go
  // unread.
  if (bgzf_ != nullptr) {
    (void)bgzf_close(bgzf_);
  } else if (file_ != nullptr) {
    [[maybe_unused]] const int closed = hclose(file_);
  } else if (fd_ >= 0) {
    (void)::close(fd_);
  }
}

bool TextInput::start() {
  file_ = hdopen(fd_, "r");
  if (file_ == nullptr) {
    fail_read(errno);
    return false;
  }
  raw_fd_ = fd_;
  fd_ = -1;
  // Every gzip member, and so every BGZF block, starts with these two
  // bytes; text never does.
  unsigned char magic[2];
  const ssize_t got = hpeek(file_, magic, sizeof magic);
  if (got < 0) {
    fail_read(herrno(file_));
    return false;
  }
  if (got < 2 || magic[0] != 0x1f || magic[1] != 0x8b) return true;

  bgzf_ = bgzf_hopen(file_, "r");
  if (bgzf_ == nullptr) {
    fail_read(errno);
    return false;
  }
  file_ = nullptr;
  // htslib takes a file for compressed only once it has a whole gzip
  // header, 18 bytes.
  if (!bgzf_->is_compressed) {
    fail_data(cut_inside);
    return false;
  }
  if (!bgzf_->is_gzip) {
    const int eof = bgzf_check_EOF(bgzf_);
    if (eof == 0) {
      fail_data(cut_at_block);
      return false;
    }
    // A stream's cannot be looked at before it ends.
    check_end_ = eof != 1;
  }
  return true;
}

void TextInput::decompress_aside() {
  if (bgzf_ != nullptr && !bgzf_->is_gzip && !check_end_)
    (void)bgzf_mt(bgzf_, 1, 256);
}

bool TextInput::holds_input() const {
  if (bgzf_ != nullptr) return bgzf_->block_offset < bgzf_->block_length;
  return file_ != nullptr && file_->end > file_->begin;
}

long TextInput::read(void* input, char* buffer, std::size_t size) {
  auto& self = *static_cast<TextInput*>(input);
  return self.bgzf_ != nullptr ? self.read_compressed(buffer, size)
                               : self.read_plain(buffer, size);
}

long TextInput::read_plain(char* buffer, std::size_t size) {
  // What the look at the first bytes brought into htslib's buffer, then
  // straight from the descriptor: htslib's reads wait until they have all
  // they were asked for, where a line must go on as soon as it has come.
  // (begin and end are fields of the public hFILE, which htslib's inline
  // hread reads too.)
  const auto buffered = static_cast<std::size_t>(file_->end - file_->begin);
  if (buffered > 0) {
    const ssize_t got = hread(file_, buffer, std::min(size, buffered));
    return got < 0 ? fail_read(herrno(file_)) : static_cast<long>(got);
  }
  const ssize_t got = ::read(raw_fd_, buffer, size);
  if (got < 0 && errno != EINTR) return fail_read(errno);
  return static_cast<long>(got);
}

long TextInput::read_compressed(char* buffer, std::size_t size) {
  if (bgzf_->block_offset >= bgzf_->block_length) {
    if (bgzf_read_block(bgzf_) != 0) return fail_fault();
    if (bgzf_->block_length == 0) {
      // A file cut at a block boundary reads as a shorter whole one; only
      // the missing end-of-file block gives it away.
      if (check_end_ && !bgzf_->last_block_eof) return fail_data(cut_at_block);
      return 0;
    }
  }
  // Only what the block holds, so that a block's lines go on before the
  // next block is waited for.
  const auto available =
      static_cast<std::size_t>(bgzf_->block_length - bgzf_->block_offset);
  const ssize_t got = bgzf_read(bgzf_, buffer, std::min(size, available));
  if (got < 0) return fail_fault();
  return static_cast<long>(got);
}

bool TextInput::damaged_later() {
  // BGZF checks each block before handing it on; gzip only at the end.
  if (bgzf_ == nullptr || !bgzf_->is_gzip) return false;
  if (bgzf_->errcode == 0) {
    char scratch[64 * 1024];
    while (bgzf_read(bgzf_, scratch, sizeof scratch) > 0) {
    }
  }
  if (bgzf_->errcode == 0) return false;
  const Status fault = compressed_fault(bgzf_, name_);
  // A failed read says nothing of the data.
  if (fault.error_number != 0) return false;
  failure_.message = fault.message;
  failure_.error_number = 0;
  return true;
}

long TextInput::fail_fault() {
  const Status fault = compressed_fault(bgzf_, name_);
  if (fault.error_number != 0) return fail_read(fault.error_number);
  failure_.message = fault.message;
  failure_.error_number = 0;
  // Not EINTR, which a reader would take for a read to try again.
  errno = EILSEQ;
  return -1;
}

long TextInput::fail_read(int error_number) {
  failure_.message.clear();
  failure_.error_number = error_number != 0 ? error_number : EIO;
  errno = failure_.error_number;
  return -1;
}

long TextInput::fail_data(const char* what) {
  failure_.message = error_line(name_ + ": " + what);
  failure_.error_number = 0;
  // Not EINTR, which a reader would take for a read to try again.
  errno = EILSEQ;
  return -1;
}

}  // namespace tp::import
