# Makes the placeholder recordings of the built-in and shipped tracks and the shipped tracks'
# artwork with the ffmpeg CLI, laid out as the catalogue host serves them ("v1/<id>.m4a",
# "v1/artwork/<id>.jpg"), and writes their sizes and SHA-256 digests into a header for the
# catalogue.
#
#   cmake -DFFMPEG=ffmpeg -DOUT=<media folder> -DHEADER=<header> -P make_media.cmake
#
# Each track is a few seconds of tones whose frequencies and swells all complete whole cycles
# within the track, so the loop seam is silent; each is muxed with -movie_timescale equal to its
# sample rate, or the muxer rounds the edit list to milliseconds and the loop is no longer exact.
# Bit-exact flags keep the encoder's version out of the files.

cmake_minimum_required(VERSION 3.25)
foreach(var FFMPEG OUT HEADER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_media.cmake: ${var} is not set")
  endif()
endforeach()

file(MAKE_DIRECTORY ${OUT}/v1/artwork)

function(run_ffmpeg target)
  set(part ${target}.part)
  # The muxer is named explicitly: the temporary name's extension says nothing.
  execute_process(COMMAND ${FFMPEG} -nostdin -hide_banner -loglevel error -y ${ARGN} ${part}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE ${part})
    message(FATAL_ERROR "ffmpeg could not make ${target}: ${err}")
  endif()
  file(RENAME ${part} ${target})
endfunction()

# track(<id> <rate> <channel layout> <seconds> <expression per channel, '|'-separated>)
function(track id rate layout seconds exprs)
  math(EXPR samples "${rate} * ${seconds}")
  math(EXPR generated "${seconds} + 1")
  run_ffmpeg(${OUT}/v1/${id}.m4a
    -f lavfi -i "aevalsrc=exprs=${exprs}:s=${rate}:c=${layout}:d=${generated}"
    -af "atrim=end_sample=${samples}" -c:a aac -b:a 96k -movie_timescale ${rate}
    -fflags +bitexact -flags:a +bitexact -f mp4)
endfunction()

# artwork(<id> <colour> <colour>): a 512 × 512 two-colour gradient.
function(artwork id c0 c1)
  run_ffmpeg(${OUT}/v1/artwork/${id}.jpg
    -f lavfi -i "gradients=s=512x512:c0=${c0}:c1=${c1}:x0=0:y0=0:x1=511:y1=511:nb_colors=2:seed=1"
    -frames:v 1 -pix_fmt yuvj420p -q:v 4 -fflags +bitexact -flags:v +bitexact -c:v mjpeg -f image2)
endfunction()

# Swells of 0.1 Hz and 0.2 Hz complete whole cycles in 10 s; all tones are whole hertz.
set(swell "(0.6+0.4*sin(2*PI*0.2*t))")
track(rain_and_thunder 44100 stereo 10
  "0.25*sin(2*PI*55*t)*${swell}+0.1*sin(2*PI*1760*t)|0.25*sin(2*PI*110*t)*${swell}+0.1*sin(2*PI*1320*t)")
track(rethymno 48000 stereo 10
  "0.3*sin(2*PI*220*t)*(0.5+0.5*sin(2*PI*0.1*t))|0.3*sin(2*PI*330*t)*(0.5-0.5*sin(2*PI*0.1*t))")
track(pre_jazz_fest 44100 stereo 8
  "0.15*(sin(2*PI*262*t)+sin(2*PI*330*t)+sin(2*PI*392*t))*(0.7+0.3*sin(2*PI*0.5*t))|0.15*(sin(2*PI*196*t)+sin(2*PI*247*t)+sin(2*PI*294*t))*(0.7-0.3*sin(2*PI*0.5*t))")
track(kuolontahti_atmos 48000 mono 6
  "0.3*sin(2*PI*40*t)+0.2*sin(2*PI*80*t)*(0.5+0.5*sin(2*PI*t/3))")
track(one_drone_to_rule 32000 mono 8 "0.3*sin(2*PI*100*t)+0.15*sin(2*PI*150*t)*(0.6+0.4*sin(2*PI*0.25*t))")
artwork(pre_jazz_fest 0x1d3557 0xe9c46a)
artwork(kuolontahti_atmos 0x111111 0xb00020)
artwork(one_drone_to_rule 0x264653 0x8ab17d)

set(text "#pragma once\n// Made by app/soundscape/media/make_media.cmake from the generated media files: the size\n// and SHA-256 of each file that the catalogue host serves.\n\n#include <cstdint>\n#include <string_view>\n\nnamespace tovra_app_lib::soundscape::catalog::media {\n\nstruct File {\n    std::uint64_t bytes;\n    std::string_view sha256;\n};\n\n")
foreach(entry
    rain_and_thunder:v1/rain_and_thunder.m4a
    rethymno:v1/rethymno.m4a
    pre_jazz_fest:v1/pre_jazz_fest.m4a
    kuolontahti_atmos:v1/kuolontahti_atmos.m4a
    one_drone_to_rule:v1/one_drone_to_rule.m4a
    pre_jazz_fest_artwork:v1/artwork/pre_jazz_fest.jpg
    kuolontahti_atmos_artwork:v1/artwork/kuolontahti_atmos.jpg
    one_drone_to_rule_artwork:v1/artwork/one_drone_to_rule.jpg)
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 name)
  list(GET parts 1 file)
  file(SIZE ${OUT}/${file} bytes)
  file(SHA256 ${OUT}/${file} digest)
  string(APPEND text "inline constexpr File ${name}{${bytes}, \"${digest}\"};\n")
endforeach()
string(APPEND text "\n}  // namespace tovra_app_lib::soundscape::catalog::media\n")

# Rewritten only when it changed, so an unchanged build does not recompile the catalogue.
file(WRITE ${HEADER}.part "${text}")
file(COPY_FILE ${HEADER}.part ${HEADER} ONLY_IF_DIFFERENT)
file(REMOVE ${HEADER}.part)
