/*
 * Plays one stretch of an AAC track in a loop, built on FFmpeg reading the file through a plain
 * descriptor. open sets up a State holding the descriptor, an AVIO context with the two callbacks
 * below, a demuxer with its edit list handling off, the first AAC stream and a decoder. read takes
 * decoded frames through fetch into `pending` as stereo pairs, drops `skip` frames, and stops each
 * pass after `frames` frames; seek and the end of a pass both reposition the reader, build a fresh
 * decoder and reset `skip` and `position`. That order matters: seek_reader may hold a packet that
 * fetch must decode first.
 */
#include "soundscape/loop_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace tovra_app_lib::soundscape {

namespace {

using Error = std::unexpected<std::string>;

constexpr int io_buffer_size = 64 * 1024;
// Pre-roll decoded before a seek target, so the decoder's overlap has settled by then.
constexpr std::uint64_t preroll_frames = 2048;

// The buffer starts zeroed, so the returned text is always terminated.
std::string av_text(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof text);
    return text;
}

// avcodec_free_context takes the address of a pointer, so the deleter passes that of its own copy.
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using Decoder = std::unique_ptr<AVCodecContext, CodecDeleter>;

// A fresh AAC decoder for the track. FFmpeg's native float decoder, with its own priming skip
// off: the loop points already account for the priming, and the skip side data is ignored.
std::expected<Decoder, std::string> make_decoder(const AVCodecParameters* params,
                                                 AVRational time_base) {
    // Looked up by name rather than by the stream's codec id, so this one decoder is used whatever
    // other AAC decoders exist.
    const AVCodec* codec = avcodec_find_decoder_by_name("aac");
    if (!codec) {
        return Error("no AAC decoder");
    }
    Decoder decoder(avcodec_alloc_context3(codec));
    if (!decoder) {
        return Error(av_text(AVERROR(ENOMEM)));
    }
    if (int r = avcodec_parameters_to_context(decoder.get(), params); r < 0) {
        return Error(av_text(r));
    }
    // Lets the decoder read packet timestamps in the stream's time base.
    decoder->pkt_timebase = time_base;
    decoder->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    if (int r = avcodec_open2(decoder.get(), codec, nullptr); r < 0) {
        return Error(av_text(r));
    }
    return decoder;
}

}  // namespace

// Owns every FFmpeg object of one source; the public LoopSource only forwards to it.
struct LoopSource::State {
    int fd = -1;
    AVIOContext* io = nullptr;
    AVFormatContext* reader = nullptr;
    AVCodecParameters* params = nullptr;
    Decoder decoder;
    AVPacket* packet = nullptr;
    bool held = false;  // `packet` was read by a seek and is still to be decoded
    AVFrame* frame = nullptr;

    // Two floats per frame; `pending_offset` indexes floats and stays even, so `pending.size() -
    // pending_offset` halved is the frames left.
    std::vector<float> pending;  // stereo frames of the last decoded packet
    std::size_t pending_offset = 0;

    std::uint64_t start = 0;
    std::uint64_t frames = 0;
    // Used when a decoded frame carries no channel layout.
    std::size_t track_channels = 2;
    // Frames still to drop from the decoder's output before the next one is delivered: the priming
    // after open or a rewind, the pre-roll after a seek.
    std::uint64_t skip = 0;
    // Frames of the current pass delivered so far, from 0 to `frames`; reaching `frames` makes
    // read rewind.
    std::uint64_t position = 0;
    int track = -1;
    std::uint32_t sample_rate = 0;
    AVRational time_base{1, 1};

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // Frees in reverse order of dependency: the decoder before the parameters it came from, the
    // demuxer before the AVIO context it reads through, which was handed to it as `pb` and so is
    // freed here along with its buffer, and the descriptor last.
    ~State() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        decoder.reset();
        avcodec_parameters_free(&params);
        avformat_close_input(&reader);
        if (io) {
            // Freed through the context's own pointer, since AVIO may have replaced the buffer
            // first passed to it.
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }

    // AVIO read callback: returns the byte count, AVERROR_EOF at end of file, and retries a read
    // that a signal interrupted.
    static int read_cb(void* opaque, std::uint8_t* buf, int size) {
        auto* s = static_cast<State*>(opaque);
        for (;;) {
            const ssize_t n = ::read(s->fd, buf, static_cast<std::size_t>(size));
            if (n > 0) {
                return static_cast<int>(n);
            }
            if (n == 0) {
                return AVERROR_EOF;
            }
            if (errno != EINTR) {
                return AVERROR(errno);
            }
        }
    }

    // AVIO seek callback. AVSEEK_SIZE asks for the file's size, found by seeking to the end and
    // back so the read position is kept; other values go to lseek as they are.
    static std::int64_t seek_cb(void* opaque, std::int64_t offset, int whence) {
        auto* s = static_cast<State*>(opaque);
        whence &= ~AVSEEK_FORCE;
        if (whence == AVSEEK_SIZE) {
            const off_t here = ::lseek(s->fd, 0, SEEK_CUR);
            const off_t end = ::lseek(s->fd, 0, SEEK_END);
            if (here < 0 || end < 0 || ::lseek(s->fd, here, SEEK_SET) < 0) {
                return AVERROR(errno);
            }
            return end;
        }
        const off_t at = ::lseek(s->fd, static_cast<off_t>(offset), whence);
        return at < 0 ? AVERROR(errno) : at;
    }

    // Frames counted at the sample rate, in stream time base: 48000 frames with a time base of
    // 1/90000 give 90000.
    std::int64_t frames_to_ts(std::uint64_t f) const {
        return av_rescale_q(static_cast<std::int64_t>(f),
                            AVRational{1, static_cast<int>(sample_rate)}, time_base);
    }

    // Seeks the reader to the packet at or before frame `target` of the decoded stream and
    // reads that packet (kept for the next decode). Gives the frame it starts at.
    std::expected<std::uint64_t, std::string> seek_reader(std::uint64_t target) {
        av_packet_unref(packet);
        held = false;
        // AVSEEK_FLAG_BACKWARD lands on a packet at or before the timestamp, so the decoding
        // reaches `target` from before it.
        if (int r = av_seek_frame(reader, track, frames_to_ts(target), AVSEEK_FLAG_BACKWARD);
            r < 0) {
            return Error(av_text(r));
        }
        for (;;) {
            const int r = av_read_frame(reader, packet);
            if (r == AVERROR_EOF) {
                return target;  // nothing there: the pass ends at its next read
            }
            if (r < 0) {
                return Error(av_text(r));
            }
            // Skips packets of other streams until one of the track comes up.
            if (packet->stream_index != track) {
                av_packet_unref(packet);
                continue;
            }
            // The packet stays in `packet`, and fetch decodes it before reading any other.
            held = true;
            const std::int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (ts == AV_NOPTS_VALUE) {
                return target;
            }
            // Back to frames; with a 1/48000 time base at 48000 Hz, ts 19456 gives 19456. A
            // negative timestamp becomes 0.
            const std::int64_t reached =
                av_rescale_q(ts, time_base, AVRational{1, static_cast<int>(sample_rate)});
            return reached > 0 ? static_cast<std::uint64_t>(reached) : 0;
        }
    }

    // A new decoder drops whatever the old one buffered before the seek; on failure the old one
    // stays.
    std::expected<void, std::string> fresh_decoder() {
        auto d = make_decoder(params, time_base);
        if (!d) {
            return Error(std::move(d.error()));
        }
        decoder = std::move(*d);
        return {};
    }

    // The decoded frame as stereo pairs: mono doubled, channels past the second dropped.
    std::expected<void, std::string> fill_pending() {
        const int n = frame->nb_samples;
        // A frame's own channel count wins over the track's.
        const int ch = frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels
                                                        : static_cast<int>(track_channels);
        pending.resize(2 * static_cast<std::size_t>(n));
        pending_offset = 0;
        const auto format = static_cast<AVSampleFormat>(frame->format);
        // Planar: plane 0 is left, plane 1 right, or plane 0 again for a single channel.
        if (format == AV_SAMPLE_FMT_FLTP) {
            const auto* left = reinterpret_cast<const float*>(frame->extended_data[0]);
            const auto* right =
                reinterpret_cast<const float*>(frame->extended_data[ch > 1 ? 1 : 0]);
            for (int i = 0; i < n; ++i) {
                pending[2 * static_cast<std::size_t>(i)] = left[i];
                pending[2 * static_cast<std::size_t>(i) + 1] = right[i];
            }
        } else if (format == AV_SAMPLE_FMT_FLT) {
            const auto* data = reinterpret_cast<const float*>(frame->data[0]);
            for (int i = 0; i < n; ++i) {
                const float* f = data + static_cast<std::size_t>(i) * static_cast<std::size_t>(ch);
                pending[2 * static_cast<std::size_t>(i)] = f[0];
                pending[2 * static_cast<std::size_t>(i) + 1] = f[ch > 1 ? 1 : 0];
            }
        } else {
            // Cleared so read never delivers the pairs left from the last frame.
            pending.clear();
            return Error("unsupported sample format");
        }
        return {};
    }

    enum class Fetch { decoded, end_of_file };

    // Decodes until a frame of the track is in `pending`: frames the decoder already holds
    // first, then the next packets of the track.
    std::expected<Fetch, std::string> fetch() {
        // EAGAIN means the decoder wants input; AVERROR_INVALIDDATA from it is also passed over,
        // so a bad frame is just left out rather than ending the read.
        for (;;) {
            int r = avcodec_receive_frame(decoder.get(), frame);
            if (r == 0) {
                auto filled = fill_pending();
                av_frame_unref(frame);
                if (!filled) {
                    return Error(std::move(filled.error()));
                }
                return Fetch::decoded;
            }
            if (r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) {
                return Error(av_text(r));
            }
            if (!held) {
                r = av_read_frame(reader, packet);
                if (r == AVERROR_EOF) {
                    return Fetch::end_of_file;
                }
                if (r < 0) {
                    return Error(av_text(r));
                }
            }
            // The held packet is used once; from now on packets come from the reader.
            held = false;
            if (packet->stream_index != track) {
                av_packet_unref(packet);
                continue;
            }
            r = avcodec_send_packet(decoder.get(), packet);
            // Unreferenced at once, both after a send and after a packet of another stream.
            av_packet_unref(packet);
            if (r == AVERROR_INVALIDDATA) {
                continue;  // a malformed packet: its frames are missing from this pass
            }
            if (r < 0) {
                return Error(av_text(r));
            }
        }
    }
};

// The moves and the destructor are defined here, where State is complete; the header only declares
// it.
LoopSource::LoopSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
LoopSource::LoopSource(LoopSource&&) noexcept = default;
LoopSource& LoopSource::operator=(LoopSource&&) noexcept = default;
LoopSource::~LoopSource() = default;

std::expected<LoopSource, std::string> LoopSource::open(const std::filesystem::path& path,
                                                        std::uint64_t start, std::uint64_t frames) {
    auto s = std::make_unique<State>();
    // O_CLOEXEC keeps the descriptor out of any child process.
    s->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s->fd < 0) {
        return Error(std::system_category().message(errno));
    }
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(io_buffer_size));
    if (buffer) {
        s->io = avio_alloc_context(buffer, io_buffer_size, 0, s.get(), &State::read_cb, nullptr,
                                   &State::seek_cb);
    }
    s->reader = avformat_alloc_context();
    s->packet = av_packet_alloc();
    s->frame = av_frame_alloc();
    // Any object made so far is freed by the destructor of `s`; the buffer only needs freeing here
    // when no AVIO context took it.
    if (!s->io || !s->reader || !s->packet || !s->frame) {
        if (!s->io) {
            av_free(buffer);
        }
        return Error(av_text(AVERROR(ENOMEM)));
    }
    // The demuxer reads through the callbacks above, not by opening the path itself.
    s->reader->pb = s->io;

    // The edit list is ours to apply: the demuxer keeps the timestamps of the raw media.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "ignore_editlist", "1", 0);
    // Only the name's extension is used, as the probe's hint.
    int r = avformat_open_input(&s->reader, "soundscape.m4a", nullptr, &options);
    av_dict_free(&options);
    if (r < 0) {
        return Error(av_text(r));  // the reader was freed and set to null
    }

    // Only the first AAC stream is kept; every other stream, later AAC ones included, is discarded
    // so its packets are dropped.
    for (unsigned i = 0; i < s->reader->nb_streams; ++i) {
        AVStream* st = s->reader->streams[i];
        if (s->track < 0 && st->codecpar->codec_id == AV_CODEC_ID_AAC) {
            s->track = static_cast<int>(i);
        } else {
            st->discard = AVDISCARD_ALL;
        }
    }
    if (s->track < 0) {
        return Error("no AAC track");
    }
    const AVStream* stream = s->reader->streams[s->track];
    if (stream->codecpar->sample_rate <= 0) {
        return Error("no sample rate");
    }
    s->sample_rate = static_cast<std::uint32_t>(stream->codecpar->sample_rate);
    s->time_base = stream->time_base;
    const int layout_channels = stream->codecpar->ch_layout.nb_channels;
    s->track_channels = layout_channels > 0 ? static_cast<std::size_t>(layout_channels) : 2;

    // A copy of the parameters, so a decoder can be built again after each seek or rewind.
    s->params = avcodec_parameters_alloc();
    if (!s->params) {
        return Error(av_text(AVERROR(ENOMEM)));
    }
    if (r = avcodec_parameters_copy(s->params, stream->codecpar); r < 0) {
        return Error(av_text(r));
    }
    if (auto d = s->fresh_decoder(); !d) {
        return Error(std::move(d.error()));
    }
    s->start = start;
    // At least 1, so the modulo in seek never divides by zero and each pass delivers a frame.
    s->frames = std::max<std::uint64_t>(frames, 1);
    // The first pass drops the priming, as each rewind does.
    s->skip = start;
    s->position = 0;
    return LoopSource(std::move(s));
}

std::uint32_t LoopSource::sample_rate() const {
    return state_->sample_rate;
}

// With start 2112, frames 480000 and frame 500000: p = 20000, target 22112, the reader goes to
// 20064; if the packet found starts at 19456, skip is 2656 and position 20000.
std::expected<void, std::string> LoopSource::seek(std::uint64_t frame) {
    State& s = *state_;
    const std::uint64_t p = frame % s.frames;
    const std::uint64_t target = s.start + p;
    // A target under the pre-roll seeks to the first frame.
    auto reached = s.seek_reader(target >= preroll_frames ? target - preroll_frames : 0);
    if (!reached) {
        return Error(std::move(reached.error()));
    }
    if (auto d = s.fresh_decoder(); !d) {
        return d;
    }
    // A packet found past the target gives no skip.
    s.skip = target > *reached ? target - *reached : 0;
    s.position = p;
    // The pairs left from the old decoder must not reach the output.
    s.pending.clear();
    s.pending_offset = 0;
    return {};
}

std::expected<void, std::string> LoopSource::read(std::span<float> out) {
    State& s = *state_;
    // Frames wanted: a span of 1025 floats gives 512.
    const std::size_t wanted = out.size() / 2;
    std::size_t written = 0;
    while (written < wanted) {
        if (s.position >= s.frames) {
            // The pass is complete: rewind and decode the priming again, so every pass is the
            // same as the first.
            if (auto r = s.seek_reader(0); !r) {
                return Error(std::move(r.error()));
            }
            if (auto d = s.fresh_decoder(); !d) {
                return d;
            }
            s.skip = s.start;
            s.position = 0;
            s.pending.clear();
            s.pending_offset = 0;
        }
        if (s.pending_offset >= s.pending.size()) {
            auto fetched = s.fetch();
            if (!fetched) {
                return Error(std::move(fetched.error()));
            }
            if (*fetched == State::Fetch::end_of_file) {
                // Nothing delivered in this pass before the end: rewinding again would find the
                // same end, so it stops with an error instead of looping.
                if (s.position == 0) {
                    return Error("no audio");
                }
                s.position = s.frames;  // the file ends before the loop does
                continue;
            }
        }
        // Drops as much of `skip` as this frame holds; if the frame is all skipped, n is 0 and the
        // loop fetches another.
        std::uint64_t available = (s.pending.size() - s.pending_offset) / 2;
        const std::uint64_t dropped = std::min(s.skip, available);
        s.skip -= dropped;
        s.pending_offset += 2 * dropped;
        available -= dropped;
        // Bounded by room in `out`, frames left in `pending` and frames left in the pass: with 512
        // wanted, 1024 available and 100 left in the pass, n is 100 and the next turn rewinds.
        const auto n = static_cast<std::size_t>(std::min(
            {static_cast<std::uint64_t>(wanted - written), available, s.frames - s.position}));
        std::copy_n(s.pending.begin() + static_cast<std::ptrdiff_t>(s.pending_offset), 2 * n,
                    out.begin() + static_cast<std::ptrdiff_t>(2 * written));
        s.pending_offset += 2 * n;
        s.position += n;
        written += n;
    }
    return {};
}

}  // namespace tovra_app_lib::soundscape
