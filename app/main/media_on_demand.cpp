// The media libraries (FFmpeg and the seventy libraries under it) are loaded when a soundscape is
// first decoded, not when the process starts: the loader's time and memory for them came before
// the window's first paint and served nothing on most runs. Each function the program calls is
// defined here and forwards to the library, opened on its first use. The executable links with
// --as-needed, so these definitions take the place of the libraries in its dependencies.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace {

enum class Lib { util, codec, format };

void* open_library(Lib lib) {
    // The major versions of the headers this was built against, as the loader would have asked.
    const std::string name =
        lib == Lib::util    ? "libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR)
        : lib == Lib::codec ? "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR)
                            : "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR);
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // What the loader would have said at start-up, had the library been linked.
        std::fprintf(stderr, "cannot load %s: %s\n", name.c_str(), dlerror());
        std::abort();
    }
    return handle;
}

void* library(Lib lib) {
    static void* const util = open_library(Lib::util);
    static void* const codec = open_library(Lib::codec);
    static void* const format = open_library(Lib::format);
    return lib == Lib::util ? util : lib == Lib::codec ? codec : format;
}

void* symbol(Lib lib, const char* name) {
    void* found = dlsym(library(lib), name);
    if (!found) {
        std::fprintf(stderr, "media library lacks %s\n", name);
        std::abort();
    }
    return found;
}

}  // namespace

#define TOVRA_FORWARD(lib, ret, name, params, args)                                            \
    __attribute__((visibility("hidden"))) ret name params {                                    \
        static const auto real = reinterpret_cast<decltype(&::name)>(symbol(Lib::lib, #name)); \
        return real args;                                                                      \
    }

extern "C" {

TOVRA_FORWARD(util, void, av_dict_free, (AVDictionary * *m), (m))
TOVRA_FORWARD(util, int, av_dict_set,
              (AVDictionary * *pm, const char* key, const char* value, int flags),
              (pm, key, value, flags))
TOVRA_FORWARD(util, AVFrame*, av_frame_alloc, (void), ())
TOVRA_FORWARD(util, void, av_frame_free, (AVFrame * *frame), (frame))
TOVRA_FORWARD(util, void, av_frame_unref, (AVFrame * frame), (frame))
TOVRA_FORWARD(util, void, av_free, (void* ptr), (ptr))
TOVRA_FORWARD(util, void, av_freep, (void* ptr), (ptr))
TOVRA_FORWARD(util, void*, av_malloc, (size_t size), (size))
TOVRA_FORWARD(util, int64_t, av_rescale_q, (int64_t a, AVRational bq, AVRational cq), (a, bq, cq))
TOVRA_FORWARD(util, int, av_strerror, (int errnum, char* errbuf, size_t errbuf_size),
              (errnum, errbuf, errbuf_size))

TOVRA_FORWARD(codec, AVPacket*, av_packet_alloc, (void), ())
TOVRA_FORWARD(codec, void, av_packet_free, (AVPacket * *pkt), (pkt))
TOVRA_FORWARD(codec, void, av_packet_unref, (AVPacket * pkt), (pkt))
TOVRA_FORWARD(codec, AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec))
TOVRA_FORWARD(codec, const AVCodec*, avcodec_find_decoder_by_name, (const char* name), (name))
TOVRA_FORWARD(codec, void, avcodec_free_context, (AVCodecContext * *avctx), (avctx))
TOVRA_FORWARD(codec, int, avcodec_open2,
              (AVCodecContext * avctx, const AVCodec* codec, AVDictionary** options),
              (avctx, codec, options))
TOVRA_FORWARD(codec, AVCodecParameters*, avcodec_parameters_alloc, (void), ())
TOVRA_FORWARD(codec, int, avcodec_parameters_copy,
              (AVCodecParameters * dst, const AVCodecParameters* src), (dst, src))
TOVRA_FORWARD(codec, void, avcodec_parameters_free, (AVCodecParameters * *par), (par))
TOVRA_FORWARD(codec, int, avcodec_parameters_to_context,
              (AVCodecContext * codec, const AVCodecParameters* par), (codec, par))
TOVRA_FORWARD(codec, int, avcodec_receive_frame, (AVCodecContext * avctx, AVFrame* frame),
              (avctx, frame))
TOVRA_FORWARD(codec, int, avcodec_send_packet, (AVCodecContext * avctx, const AVPacket* avpkt),
              (avctx, avpkt))

TOVRA_FORWARD(format, int, av_read_frame, (AVFormatContext * s, AVPacket* pkt), (s, pkt))
TOVRA_FORWARD(format, int, av_seek_frame,
              (AVFormatContext * s, int stream_index, int64_t timestamp, int flags),
              (s, stream_index, timestamp, flags))
TOVRA_FORWARD(format, AVFormatContext*, avformat_alloc_context, (void), ())
TOVRA_FORWARD(format, void, avformat_close_input, (AVFormatContext * *s), (s))
TOVRA_FORWARD(format, int, avformat_open_input,
              (AVFormatContext * *ps, const char* url, const AVInputFormat* fmt,
               AVDictionary** options),
              (ps, url, fmt, options))
TOVRA_FORWARD(format, AVIOContext*, avio_alloc_context,
              (unsigned char* buffer, int buffer_size, int write_flag, void* opaque,
               int (*read_packet)(void* opaque, uint8_t* buf, int buf_size),
               int (*write_packet)(void* opaque, uint8_t* buf, int buf_size),
               int64_t (*seek)(void* opaque, int64_t offset, int whence)),
              (buffer, buffer_size, write_flag, opaque, read_packet, write_packet, seek))
TOVRA_FORWARD(format, void, avio_context_free, (AVIOContext * *s), (s))

}  // extern "C"
