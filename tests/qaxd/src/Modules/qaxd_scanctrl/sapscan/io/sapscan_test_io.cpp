// File- and memory-backed engine I/O plug-in with scripted faults.
#include "sapscan_test_io.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

// Keeps the bytes in memory. bind() runs last so that the plug-in record's context points at this
// object and not at a temporary.
SapscanTestIO::SapscanTestIO(std::string bytes, sapscan_test_faults faults) : bytes_(std::move(bytes)), faults_(faults)
{
    bind();
}

SapscanTestIO SapscanTestIO::open_file(const std::string &path, sapscan_test_faults faults)
{
    // The blank_tag constructor leaves the record unbound. The fields are filled in first, and
    // bind() runs once they are all set.
    SapscanTestIO io {blank_tag {}};
    io.from_file_ = true;
    io.faults_ = faults;
    // If the open fails, fd_ stays below 0. ok() then reports false, and size() gives 0 because
    // file_size_ keeps its default.
    io.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // The size is taken only when both the open and fstat succeed. Otherwise the file reads as
    // empty.
    if (io.fd_ >= 0 && fstat(io.fd_, &st) == 0)
        io.file_size_ = (long)st.st_size;
    io.bind();
    // Whether the return is elided or moved, rec_.context ends up at the returned object, because
    // the move constructor binds again.
    return io;
}

// rec_ is not taken from the source, since its context points at the source. It starts blank and
// is bound to this object at the end.
SapscanTestIO::SapscanTestIO(SapscanTestIO &&o) noexcept
    : reads(o.reads), bytes_read(o.bytes_read), seeks(o.seeks), largest_ask(o.largest_ask), asks(std::move(o.asks)),
      bytes_(std::move(o.bytes_)), from_file_(o.from_file_), fd_(o.fd_), file_size_(o.file_size_), pos_(o.pos_),
      faults_(o.faults_)
{
    // The source gives up the descriptor so that only one destructor closes it.
    o.fd_ = -1;
    bind();
}

SapscanTestIO &SapscanTestIO::operator=(SapscanTestIO &&o) noexcept
{
    if (this == &o)
        return *this;
    // The descriptor this object holds now is closed before it takes over the source's descriptor.
    if (fd_ >= 0)
        ::close(fd_);
    reads = o.reads;
    bytes_read = o.bytes_read;
    seeks = o.seeks;
    largest_ask = o.largest_ask;
    asks = std::move(o.asks);
    bytes_ = std::move(o.bytes_);
    from_file_ = o.from_file_;
    fd_ = o.fd_;
    file_size_ = o.file_size_;
    pos_ = o.pos_;
    faults_ = o.faults_;
    o.fd_ = -1;
    // The record is rebuilt so that its context names this object and not the moved-from one.
    bind();
    return *this;
}

SapscanTestIO::~SapscanTestIO()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void SapscanTestIO::bind()
{
    // The record is cleared first, so any field not set below is zero. The three callbacks are
    // static trampolines that find this object through the context.
    rec_ = ZEIOPlugIn {};
    rec_.size = ZE_IOPLUGIN_SIZE_WORD;
    rec_.context = this;
    rec_.cf_GetSize = &SapscanTestIO::get_size;
    rec_.cf_Seek = &SapscanTestIO::seek;
    rec_.cf_Read = &SapscanTestIO::read;
}

size_t SapscanTestIO::size() const { return from_file_ ? (size_t)file_size_ : bytes_.size(); }

// Clears only the counters. The read position and the faults stay, so a scan after reset() goes on
// from where the last one left the position.
void SapscanTestIO::reset()
{
    reads = bytes_read = seeks = largest_ask = 0;
    asks.clear();
}

int SapscanTestIO::get_size(void *c, int *size)
{
    SapscanTestIO *io = static_cast<SapscanTestIO *>(c);
    // An injected size error returns before *size is written, so the caller's value stays as it
    // was.
    if (io->faults_.size_rc)
        return io->faults_.size_rc;
    *size = (int)io->size();
    return 0;
}

int SapscanTestIO::seek(void *c, int offset, int *new_position, int whence)
{
    SapscanTestIO *io = static_cast<SapscanTestIO *>(c);
    // Every call is counted, including calls that fail.
    io->seeks++;
    if (io->faults_.seek_rc)
        return io->faults_.seek_rc;
    // whence 0, 1 and 2 measure from the start, the current position and the size. Any other
    // whence gives base -1 and the error -22.
    long base = whence == 0 ? 0 : whence == 1 ? io->pos_ : whence == 2 ? (long)io->size() : -1;
    if (base < 0)
        return -22;
    // This check comes after base is worked out, so only seeks from the end fail this way. Seeks
    // from the start or the current position still work.
    if (whence == 2 && io->faults_.seek_end_fails)
        return -5;
    long to = base + offset;
    if (to < 0)
        return -22;
    io->pos_ = to;
    *new_position = (int)to + (io->faults_.seek_misplaces ? 1 : 0);
    return 0;
}

int SapscanTestIO::read(void *c, void *buffer, unsigned int length, unsigned int *count)
{
    SapscanTestIO *io = static_cast<SapscanTestIO *>(c);
    io->reads++;
    // The length asked is recorded before any fault is checked, so refused reads still show up in
    // asks and largest_ask.
    io->asks.push_back(length);
    io->largest_ask = std::max<size_t>(io->largest_ask, length);
    *count = 0;
    // Once the position has reached read_fail_at, every read fails and delivers nothing.
    if (io->faults_.read_fail_at >= 0 && io->pos_ >= io->faults_.read_fail_at)
        return io->faults_.read_rc;
    size_t want = length;
    if (io->faults_.read_unit)
        want = std::min(want, io->faults_.read_unit);
    // A read never crosses read_fail_at. For "hello" with read_fail_at 2, a 10-byte read from 0
    // delivers "he", and the next read fails with read_rc.
    if (io->faults_.read_fail_at >= 0)
        want = std::min<size_t>(want, (size_t)(io->faults_.read_fail_at - io->pos_));
    // At or past the end, have is 0. The read then succeeds with a count of 0, which is how the
    // end of input is shown.
    size_t have = io->size() > (size_t)io->pos_ ? io->size() - (size_t)io->pos_ : 0;
    want = std::min(want, have);
    if (want) {
        if (io->from_file_) {
            // pread reads at pos_ and leaves the descriptor's own offset alone. A short read
            // lowers want, so the position moves only by what was really read.
            ssize_t r = pread(io->fd_, buffer, want, io->pos_);
            if (r < 0)
                return -5;
            want = (size_t)r;
        } else {
            memcpy(buffer, io->bytes_.data() + io->pos_, want);
        }
    }
    io->pos_ += (long)want;
    io->bytes_read += want;
    *count = (unsigned int)want;
    return 0;
}
