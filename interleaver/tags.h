// What real MP3 files carry besides audio frames: a leading ID3v2 tag, trailing ID3v1 and APEv2
// tags, and a leading Xing / Info / LAME tag frame (or a VBRI frame). The tags pass through, the
// tag frame is taken out of the audio, and a Xing header frame with the gapless fields of the
// input's LAME tag is written for the combined stream.
#pragma once
#include <cstdint>
#include <cstdio>

#include "ilmp3.h"  // the frame header facts

// The MP3 input as the parser sees it: the file behind a leading ID3v2 tag and tag frame, with the
// bytes looked at while searching for them served first.
struct Mp3Input {
    FILE* file;
    uint8_t held[2048];  // the largest Layer III frame is 1441 bytes
    uint32_t heldLength;
    uint32_t heldPos;
    bool hasTagFrame;    // a Xing / Info / VBRI frame was taken out
    bool hasLameTag;     // ... carrying a LAME extension, kept in `lame`
    uint8_t lame[36];    // the LAME extension: version, flags, delay and padding, lengths, CRCs
    uint32_t quality;    // the Xing quality field, 0 when there was none
    uint32_t xingFrames; // the Xing frame count, 0 when there was none
    bool tagCut;         // a leading ID3v2 tag claims more bytes than the file holds
    // Set by the caller after the open: every byte served is kept in `tape` at `served` modulo
    // tapeSize (a power of two), skipped ones read and kept too, so that frames can be copied as
    // they came.
    uint8_t* tape;
    uint32_t tapeSize;
    uint64_t served;     // bytes served since the tape was set, skipped ones included
    // Set by the caller: bytes that mp3InputResync drops, but for the 4 it is given, are written
    // here (the stream keeps them in place).
    FILE* keepDropped;
};

// Where "Xing" / "Info" sits in a tag frame with header h: behind the header and the side
// information, also when the header announces a CRC (LAME writes it there, and decoders look
// for it there); 0 for no valid header.
uint32_t mp3TagOffset(const uint8_t h[4]);

// Reads past a leading ID3v2 tag (copied to `copyTo` unless null) and a Xing / Info / VBRI tag
// frame. Returns false when writing the copy failed. A tag longer than the file sets tagCut; in a
// regular file it is then neither copied nor read past.
bool mp3InputOpen(Mp3Input* input, FILE* file, FILE* copyTo);
// When the bytes behind the leading tags start no frame (junk, zeros, a stream cut inside a
// frame), searches for the first frame as mp3InputResync does at the start, so that a tag frame
// behind those bytes is taken apart as one. Returns the bytes dropped, 0 when a frame or a tag
// comes first.
uint64_t mp3InputSkipToFirstFrame(Mp3Input* input);
// The parser's data callback on an Mp3Input (the handle).
uint32_t mp3InputRequest(void* handle, uint8_t* buffer, uint32_t count);

// Moves `count` bytes from the input to `out` (dropped when out is null); false on a write error.
// The bytes the input ended short of go to *left.
bool passBytes(Mp3Input* input, FILE* out, uint64_t count, uint64_t* left = nullptr);

// True when 4 bytes where a frame header was expected start an ID3v1 or APEv2 tag.
bool isTrailingTag(const uint8_t bytes[4]);
// The same, or the 4 bytes just read from `input` start an APEv2 tag without a header (only its
// footer, at the end of the file or before an ID3v1 tag, tells; looked for in regular files only).
bool isTrailingTag(const uint8_t bytes[4], Mp3Input* input);
// When those 4 bytes just read from `input` start an ID3v2 or ID3v1 tag with an audio frame behind
// it (two files joined), the bytes of the tag and of a Xing / Info / VBRI frame right behind it,
// the 4 included; else 0. *tagFrame (when given) gets the bytes of that frame, 0 when there is
// none. *claim (when given) gets how far from the tag's start an MPEG audio header of any layer
// among its bytes claims a frame to run (a UTF-16 text's byte-order mark FF FE reads as one: a
// decoder that takes it for a frame reads on into the frames behind the tag), 0 when none does.
// Looked for in regular files only.
uint32_t innerTagLength(const uint8_t bytes[4], Mp3Input* input, uint32_t* tagFrame = nullptr,
                        uint32_t* claim = nullptr);
// Searches for the next frame behind 4 bytes just read from `input` that start none, as decoders
// resynchronise: a Layer III header whose frame is followed by a header of the same stream, by a
// tag, or by the end of the input. The bytes before it are dropped and the frame is served next
// (taken apart when it is a Xing / Info / VBRI frame and `atStart`). Returns the bytes dropped,
// the 4 included; *found is false when the input ended first, or when an input that is no regular
// file gave no frame in 4 MiB (the rest is then left unread). *reach (when given) gets how far
// behind the start of the frame found a header among the bytes dropped claims a frame to run (an
// MPEG audio header of any layer: a decoder that takes it reads on into the frames behind), 0
// when none runs into it. The dropped bytes but the 4 go to keepDropped.
uint64_t mp3InputResync(Mp3Input* input, const uint8_t bytes[4], bool atStart, bool* found,
                        uint32_t* reach = nullptr);
// Behind bytes skipped, a decoder that took a stray header among them for a frame searches on
// from where that frame claims to end, and may take a stray header among the bytes of the frames
// there for one too. How far a header of any layer among the bytes of the frame served at input
// position `frameAt` claims a frame to run (the frame's own header aside, each header with its
// first 3 bytes inside the frame), read off the tape: `until` when none claims further, or when
// those bytes are no longer on the tape. Both modes judge the frames they copy by it.
uint64_t mp3FrameClaim(const Mp3Input* input, uint64_t frameAt, uint32_t frameLength, uint64_t until);
// The closing warnings of both modes about bytes searched through and the frames around them
// copied as the input has them; nothing when there were none.
void reportResync(uint64_t skipped, uint32_t places, uint32_t copiedFrames, uint32_t copiedBlocks);
// Copies those 4 bytes and everything after them to `out` (or skips it when out is null).
void copyTrailingTags(const uint8_t bytes[4], Mp3Input* input, FILE* out);

// Write a Xing header frame also when the input has no tag frame (set by the -xing option).
extern bool xingWanted;

// The Xing header frame of the combined stream: written before the first audio frame with room
// for the counts, which the finish patches in.
struct XingWriter {
    bool active;
    long start;  // output position of the frame, -1 when the output cannot seek
    uint8_t frame[1441];
    uint32_t frameLength;
    uint32_t tagOffset;  // "Xing" within the frame
    bool withLame;
    uint32_t frames;
    // Byte offsets (from the start of the header frame) of every stride-th audio frame, for the
    // seek table; the stride doubles when the array is full, so memory stays fixed.
    uint32_t offsets[512];
    uint32_t offsetCount;
    uint32_t stride;
    // The input's tag frame announced fewer frames than the stream holds (files joined): players
    // end the first track there, so the header frame announces those frames and their bytes too.
    uint32_t announced;     // the input's frame count, 0 when it announced none
    long announcedEnd;      // output position behind the last of them, -1 until it is written
};

// Writes the header frame for a stream whose first audio frame has header `h`.
void xingBegin(XingWriter* xing, FILE* out, const uint8_t h[4], const Mp3Input* input);
// Notes an audio frame whose header starts at output position `position`.
void xingFrame(XingWriter* xing, long position);
// Patches frame count, byte count, seek table, music length and CRC into the header frame;
// `end` is the output position after the last audio byte, less the bytes of tags between the
// frames (positions given to xingFrame leave them out too). Leaves the output at its end.
void xingFinish(XingWriter* xing, FILE* out, long end);

// CRC-16 with polynomial 0x8005, reflected, initial value 0: the checksum of the LAME tag.
uint16_t crc16(const uint8_t* data, uint32_t length, uint16_t crc = 0);
