/* The tessor codec as a C library.
 *
 * The encoder engine turns 16-bit PCM into a low band (for an ordinary MP3 encoder) and a side
 * stream of small blocks; the decoder engine takes the decoded low band and those blocks and gives
 * back full-band PCM. Every object is an opaque handle that the caller creates and destroys; it
 * holds all of its state, so any number of them run side by side, one thread per object at a time.
 * The library never prints and never ends the process: every call returns a tessor_result, and
 * counts come back through the caller's variables.
 *
 * Samples are interleaved frames of one or two channels of int16_t.
 */
#ifndef TESSOR_TESSOR_H
#define TESSOR_TESSOR_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define TESSOR_API
#else
#define TESSOR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- results */

/* 0 is success, positive values are notices a caller acts on, negative values are errors. */
typedef enum tessor_result {
    TESSOR_OK = 0,
    TESSOR_NEED_BLOCK = 1,            /* decoder: a block time starts and no block is waiting */
    TESSOR_OUTPUT_WAITING = 2,        /* encoder: a whole block's output waits to be pulled */
    TESSOR_BLOCK_NOT_READ = 3,        /* the bytes do not read as a block; that block is lost */
    TESSOR_BLOCK_TRUNCATED = 4,       /* the block runs past the bytes given; that block is lost */
    TESSOR_BLOCK_WRONG_CHANNELS = 5,  /* the block is for another channel count; it is lost */
    TESSOR_BLOCK_MISSING = 6,         /* the caller reported the block lost */
    TESSOR_MORE_BYTES = 7,            /* the block runs past the bytes of a stream not yet ended:
                                         nothing taken; call again with more bytes */
    TESSOR_BLOCK_AFTER_LOSS = 8,      /* a lean block behind a lost one, whose changes it carries:
                                         lost as well, up to the next fat block */
    TESSOR_BAD_QUANT = -1,            /* quantisation index outside 0..TESSOR_MAX_QUANT */
    TESSOR_BAD_LOW_BAND = -2,         /* low band above TESSOR_MAX_BAND */
    TESSOR_BAD_HIGH_BAND = -3,        /* high band outside 1..TESSOR_MAX_BAND */
    TESSOR_BAD_DELAY = -4,            /* delay outside 0..INT_MAX / 4 */
    TESSOR_BAD_RATE = -5,             /* a sample rate the engine cannot run at */
    TESSOR_BAD_CHANNELS = -6,         /* channel count outside 1..2 */
    TESSOR_NO_MEMORY_FOR_DELAY = -7,  /* the encoder's analysis delay line cannot be allocated */
    TESSOR_NO_MEMORY_FOR_ENERGY_DELAY = -8, /* the encoder's energy delay line cannot be allocated */
    TESSOR_NO_MEMORY = -9,            /* an object or its buffers cannot be allocated */
    TESSOR_BAD_STATE = -10,           /* a call out of order: before start, after the end, ... */
    TESSOR_QUEUE_FULL = -11,          /* the decoder already holds TESSOR_BLOCK_QUEUE blocks */
    TESSOR_BUFFER_TOO_SMALL = -12,    /* the caller's buffer cannot take what waits */
    TESSOR_BAD_ARGUMENT = -13         /* a null handle, a null buffer with a nonzero count, or a
                                         negative count */
} tessor_result;

/* The result's name ("ok", "needBlock", "badQuant", ...); "unknown" for other values. The
 * string is static. */
TESSOR_API const char* tessor_result_name(tessor_result result);
/* Nonzero for a result that reports a lost block (TESSOR_BLOCK_NOT_READ .. TESSOR_BLOCK_MISSING,
 * TESSOR_BLOCK_AFTER_LOSS):
 * the stream goes on, only that block's time plays without side information. */
TESSOR_API int tessor_block_lost(tessor_result result);

/* ---------------------------------------------------------------- sizes */

enum {
    TESSOR_MAX_QUANT = 2,     /* quantisation indexes 0..2 */
    TESSOR_MAX_BAND = 7,      /* bands 0..7 */
    TESSOR_MAX_BLOCK = 63,    /* the most bytes of one side-stream block */
    TESSOR_BLOCK_QUEUE = 8,   /* blocks a decoder holds ahead of their block times */
    TESSOR_ENCODER_LOW_BAND_CAPACITY = 576, /* the most low-band frames waiting in an encoder */
    TESSOR_DECODER_OUTPUT_CAPACITY = 144    /* the most output frames waiting in a decoder */
};

/* ---------------------------------------------------------------- encoder */

typedef struct tessor_encoder tessor_encoder;

typedef struct tessor_encoder_settings {
    int resample;   /* nonzero: code at 32000 Hz (44100 and 48000 Hz input are converted) */
    int low_band;   /* negative: half-rate coding; 0..7: full-rate coding above that band */
    int high_band;  /* 1..7: the coded bands end below this one */
    int quant;      /* 0..2: quantisation index of the levels */
    int delay;      /* the analysis lags the low band by this many low-band samples */
} tessor_encoder_settings;

/* The program's defaults: no resampling, half-rate coding, high band 7, quant 0, delay 0. */
TESSOR_API void tessor_encoder_settings_default(tessor_encoder_settings* settings);

/* A new encoder for the settings (NULL: the defaults); NULL when it cannot be made, and *result
 * (may be NULL) says why: TESSOR_BAD_QUANT, _BAD_LOW_BAND, _BAD_HIGH_BAND, _BAD_DELAY,
 * _NO_MEMORY_FOR_DELAY, _NO_MEMORY_FOR_ENERGY_DELAY or _NO_MEMORY. */
TESSOR_API tessor_encoder* tessor_encoder_create(const tessor_encoder_settings* settings,
                                                 tessor_result* result);
/* Releases the encoder; NULL is ignored. */
TESSOR_API void tessor_encoder_destroy(tessor_encoder* encoder);

/* Sets the input's rate and channel count, once: TESSOR_BAD_RATE below 4 Hz, TESSOR_BAD_CHANNELS
 * outside 1..2. A rate other than 32000, 44100 or 48000 Hz is run too (see rate_listed). */
TESSOR_API tessor_result tessor_encoder_start(tessor_encoder* encoder, int sample_rate,
                                              int channels);
/* Takes up to `frames` input frames; *taken (may be NULL) says how many. Returns
 * TESSOR_OUTPUT_WAITING as soon as a block is complete: pull its low band and its block, then push
 * the frames not taken. */
TESSOR_API tessor_result tessor_encoder_push(tessor_encoder* encoder, const int16_t* pcm,
                                             int frames, int* taken);
/* Ends the input: the frames of the unfinished block give their low band (pull it) but no block. */
TESSOR_API tessor_result tessor_encoder_flush(tessor_encoder* encoder);

/* Low-band frames waiting (0 for a NULL encoder). */
TESSOR_API int tessor_encoder_low_band_waiting(const tessor_encoder* encoder);
/* Copies up to `capacity` waiting low-band frames to out; *frames (may be NULL) says how many. */
TESSOR_API tessor_result tessor_encoder_pull_low_band(tessor_encoder* encoder, int16_t* out,
                                                      int capacity, int* frames);
/* Nonzero when a side-stream block waits. */
TESSOR_API int tessor_encoder_block_waiting(const tessor_encoder* encoder);
/* Copies the waiting block (at most TESSOR_MAX_BLOCK bytes) to out and sets *length to its bytes,
 * 0 when none waits; TESSOR_BUFFER_TOO_SMALL (nothing taken) when capacity is below its length. */
TESSOR_API tessor_result tessor_encoder_pull_block(tessor_encoder* encoder, uint8_t* out,
                                                   int capacity, int* length);

typedef struct tessor_encoder_facts {
    int rate_listed;        /* the input rate is one the format is made for (32, 44.1, 48 kHz) */
    int output_rate;        /* of the low band, Hz */
    int analysis_rate;      /* of the signal analysed: the input after any conversion, Hz */
    int block_length;       /* analysis samples per block: 576, or 384 at 32000 Hz */
    int channels;
    int64_t analysis_frames; /* analysis frames taken so far */
    int64_t blocks;          /* blocks made so far */
    int64_t block_bytes;     /* their bytes */
} tessor_encoder_facts;

/* Fills *facts; TESSOR_BAD_STATE before a successful start. */
TESSOR_API tessor_result tessor_encoder_get_facts(const tessor_encoder* encoder,
                                                  tessor_encoder_facts* facts);

/* ---------------------------------------------------------------- decoder */

typedef struct tessor_decoder tessor_decoder;

/* A new decoder; NULL (and *result, which may be NULL, TESSOR_NO_MEMORY) when it cannot be made. */
TESSOR_API tessor_decoder* tessor_decoder_create(tessor_result* result);
/* Releases the decoder; NULL is ignored. */
TESSOR_API void tessor_decoder_destroy(tessor_decoder* decoder);

/* Sets the low band's rate and channel count, once: TESSOR_BAD_CHANNELS outside 1..2,
 * TESSOR_BAD_RATE below 1 Hz. A low band at 24000 Hz or less is at half the output rate. */
TESSOR_API tessor_result tessor_decoder_start(tessor_decoder* decoder, int low_rate,
                                              int channels);

/* Gap filling, off in a new decoder; set it before start (TESSOR_BAD_STATE after). With `on`
 * nonzero, where a low band at half the output rate is empty between an MP3's top coded frequency
 * and its upper edge, the decoder fills that span with noise whose level runs from the low band
 * under it to the side stream's lowest band; where the MP3 kept the band it adds nothing. The
 * output is then no longer the plain decode of the format. A low band at the output rate is
 * decoded as without it. */
TESSOR_API tessor_result tessor_decoder_set_gap_fill(tessor_decoder* decoder, int on);

/* The ways a block comes in; each one goes to the next block time that has none. Each returns
 * TESSOR_OK for a block taken, a lost-block result (the block time still counts, it plays
 * without side information), TESSOR_QUEUE_FULL, or TESSOR_BAD_STATE before start.
 * One block's bytes; bytes behind its length are ignored. */
TESSOR_API tessor_result tessor_decoder_push_block(tessor_decoder* decoder, const uint8_t* bytes,
                                                   int length);
/* The caller knows that the block of the next block time is lost. */
TESSOR_API tessor_result tessor_decoder_push_missing_block(tessor_decoder* decoder);
/* The ancillary bytes of one MP3 frame: its blocks one after the other, then fill. *blocks (may
 * be NULL) says how many block times they fed; the result is that of the first lost block. */
TESSOR_API tessor_result tessor_decoder_push_ancillary(tessor_decoder* decoder,
                                                       const uint8_t* bytes, int length,
                                                       int* blocks);
/* The next block from the front of a side stream of `length` bytes; *taken says how many bytes it
 * used (a failed read takes one byte, four for a broken sync pattern). With `ended` nonzero these
 * bytes are all that is left and a block that runs past them is lost; otherwise such a block is
 * not taken (TESSOR_MORE_BYTES): call again with more bytes. */
TESSOR_API tessor_result tessor_decoder_read_stream_block(tessor_decoder* decoder,
                                                          const uint8_t* bytes, int length,
                                                          int ended, int* taken);

/* Takes up to `frames` low-band frames (*taken) and gives up to `capacity` output frames
 * (*made); both counts may be NULL. Returns TESSOR_NEED_BLOCK when a block time starts and no
 * block waits: feed one, then call again with the frames not taken. */
TESSOR_API tessor_result tessor_decoder_decode(tessor_decoder* decoder, const int16_t* low,
                                               int frames, int* taken, int16_t* out, int capacity,
                                               int* made);
/* Ends the low band and plays what is left; `partial` holds the 0 .. channels-1 samples of a last
 * frame the low band ended inside. Call until *made is 0. */
TESSOR_API tessor_result tessor_decoder_finish(tessor_decoder* decoder, const int16_t* partial,
                                               int samples, int16_t* out, int capacity,
                                               int* made);

typedef struct tessor_decoder_facts {
    int output_rate;     /* Hz */
    int doubling;        /* nonzero: the low band is at half the output rate */
    int64_t blocks_lost; /* block times that played without their block */
} tessor_decoder_facts;

/* Fills *facts; TESSOR_BAD_STATE before a successful start. */
TESSOR_API tessor_result tessor_decoder_get_facts(const tessor_decoder* decoder,
                                                  tessor_decoder_facts* facts);

/* ---------------------------------------------------------------- side-stream blocks */

/* One block of the side stream: what the decoder plays during one block time. A fat block carries
 * the settings (bands, quant, channels, short_blocks) and every value; a lean block carries the
 * changes against the block before it, under the settings of the last fat block. Levels
 * (sin_amp, band_energy) are in code units 0 .. 48 * 2^quant - 1 when written (larger values are
 * taken as the largest) and in level units 0..191 when read; a block read gives 0 for the
 * frequency of a sinusoid that is off and for the quarter when there is no transient. */
typedef struct tessor_block {
    int transient;          /* nonzero: a transient in quarter transient_quarter */
    int transient_quarter;  /* 0..3 */
    int channels;           /* 0..2 */
    int bands;              /* noise bands coded, 0..7 */
    int quant;              /* 0..2 */
    int short_blocks;       /* 0..3; the low bit set: blocks of 384 samples, three to an MP3 frame */
    int sync_count;         /* 0..3, a count of fat blocks the writer keeps as it likes */
    int sin_on[4];          /* nonzero: sinusoid k is on */
    int sin_freq[4];        /* 0..127 */
    int sin_amp[2][4];      /* per channel and sinusoid */
    int band_energy[2][8];  /* per channel and band */
} tessor_block;

typedef struct tessor_block_writer tessor_block_writer;
typedef struct tessor_block_reader tessor_block_reader;

/* A writer or a reader at the start of a side stream; NULL (and *result TESSOR_NO_MEMORY)
 * otherwise. Destroying NULL is ignored. */
TESSOR_API tessor_block_writer* tessor_block_writer_create(tessor_result* result);
TESSOR_API void tessor_block_writer_destroy(tessor_block_writer* writer);
TESSOR_API tessor_block_reader* tessor_block_reader_create(tessor_result* result);
TESSOR_API void tessor_block_reader_destroy(tessor_block_reader* reader);

/* Writes *block as a fat block (fat nonzero) or a lean block into out, at most TESSOR_MAX_BLOCK
 * bytes, and sets *length to its bytes (0 when refused). A lean block takes bands, quant,
 * channels and short_blocks of the last fat block and ignores its own. Refusals: TESSOR_BAD_STATE
 * for a lean block before any fat one; TESSOR_BAD_QUANT, TESSOR_BAD_HIGH_BAND (bands) and
 * TESSOR_BAD_CHANNELS for settings out of range; TESSOR_BAD_ARGUMENT for another value outside its
 * range; TESSOR_BUFFER_TOO_SMALL when capacity is below the block's length. */
TESSOR_API tessor_result tessor_block_writer_write(tessor_block_writer* writer,
                                                   const tessor_block* block, int fat,
                                                   uint8_t* out, int capacity, int* length);

/* Reads the block at the front of bytes[0 .. size-1] into *block, as a reader walking the stream
 * does, and sets *taken to the bytes it used (a refused block takes its first byte, its sync
 * pattern or its length). Unlike the decoder it takes a lean block behind a refused one when its
 * counter is next in turn: the caller decides whether to wait for a fat block.
 * TESSOR_OK; TESSOR_BLOCK_NOT_READ when the bytes are no block the stream can take (a broken sync
 * pattern, a lean block out of turn, settings no record takes; *block is then unchanged);
 * TESSOR_BLOCK_TRUNCATED when the block runs past the bytes given (the missing bytes read as 255,
 * and *block is what they made of it). */
TESSOR_API tessor_result tessor_block_reader_read(tessor_block_reader* reader,
                                                  const uint8_t* bytes, size_t size, int* taken,
                                                  tessor_block* block);

/* ---------------------------------------------------------------- Layer III frame walker */

/* Walks an MP3 (Layer III) stream given in pieces of any size without decoding it: per frame the
 * header's facts, the side information, where its main data lies in the bit reservoir and the
 * ancillary bytes behind the main data, where the side stream travels (tessor_decoder_push_ancillary
 * takes them). A frame is given out once the next frame's side information is in, or at the end.
 * The walker holds no heap memory beyond its handle (about 12 KB). */
typedef struct tessor_walker tessor_walker;

/* The values of the walker's own results; TESSOR_WALK_BAD_ARGUMENT is that of TESSOR_BAD_ARGUMENT. */
typedef enum tessor_walk_result {
    TESSOR_WALK_FRAME = 0,       /* *frame holds the next frame */
    TESSOR_WALK_MORE = 1,        /* feed more bytes (or call tessor_walker_finish) */
    TESSOR_WALK_END = 2,         /* finished, and every frame given out */
    TESSOR_WALK_BAD_HEADER = -1, /* the 4 bytes held are no Layer III header; skip them with
                                    tessor_walker_skip_header */
    TESSOR_WALK_REACH_BACK = -2, /* main_data_begin reaches before the stream or into the frame
                                    before's main data; that frame is dropped */
    TESSOR_WALK_OVERRUN = -3,    /* the main data runs past the frame's own area; it is dropped */
    TESSOR_WALK_CUT = -4,        /* the input ended inside a frame */
    TESSOR_WALK_BAD_ARGUMENT = -13 /* a null handle or frame */
} tessor_walk_result;

/* A sentence naming the result ("frame", "more bytes wanted", ...); static. */
TESSOR_API const char* tessor_walk_result_name(tessor_walk_result result);

typedef struct tessor_walk_frame {
    uint32_t index;            /* frames given out before this one */
    uint64_t offset;           /* stream bytes before its header */
    uint8_t header[4];
    int version;               /* 10 MPEG-1, 20 MPEG-2, 25 MPEG-2.5 */
    int bitrate;               /* kbit/s */
    int samplerate;            /* Hz */
    int channels;              /* 1 in single-channel mode, else 2 */
    int crc;                   /* a 2-byte CRC follows the header */
    int padding;
    uint32_t frame_length;     /* bytes, header and padding included */
    uint32_t side_info_length; /* 32, 17 or 9 */
    uint8_t side_info[32];     /* the raw side information */
    int side_info_valid;       /* 0 when a granule switches windows with block_type 0 */
    uint32_t main_data_begin;
    uint64_t area_start;       /* reservoir position of the frame's own main-data area */
    uint32_t main_area;        /* its bytes */
    uint64_t main_start;       /* reservoir position of its main data: area_start - main_data_begin */
    uint32_t main_bits;        /* part2_3_length over its granules and channels */
    uint32_t main_length;      /* bytes of main data, a started byte counted */
    uint64_t ancillary_start;  /* main_start + main_length */
    uint32_t ancillary_length;
    int ancillary_to_end;      /* no next frame told where its main data starts: the span runs to
                                  the end of this frame's area */
    const uint8_t* ancillary;  /* ancillary_length bytes inside the walker, valid until its next
                                  tessor_walker_next or tessor_walker_destroy */
} tessor_walk_frame;

/* A new walker at the start of a stream; NULL (and *result TESSOR_NO_MEMORY) otherwise. */
TESSOR_API tessor_walker* tessor_walker_create(tessor_result* result);
/* Releases the walker; NULL is ignored. */
TESSOR_API void tessor_walker_destroy(tessor_walker* walker);
/* Takes stream bytes and returns how many it took (0 for a NULL walker). It stops early while a
 * frame or a result waits for tessor_walker_next: call that, then feed the rest. */
TESSOR_API size_t tessor_walker_feed(tessor_walker* walker, const uint8_t* data, size_t length);
/* Bytes still wanted to complete the part of the frame being read; 0 while something waits. */
TESSOR_API uint32_t tessor_walker_want(const tessor_walker* walker);
/* Nonzero when no byte of a frame is held: the next bytes fed start a header. */
TESSOR_API int tessor_walker_between_frames(const tessor_walker* walker);
/* The input has ended: the last frame is given out with its ancillary span to the end of its area. */
TESSOR_API void tessor_walker_finish(tessor_walker* walker);
/* After TESSOR_WALK_BAD_HEADER: drops the 4 bytes held, so that the caller can look further on. */
TESSOR_API void tessor_walker_skip_header(tessor_walker* walker);
/* The next frame (TESSOR_WALK_FRAME, *frame filled) or another result. */
TESSOR_API tessor_walk_result tessor_walker_next(tessor_walker* walker, tessor_walk_frame* frame);

#ifdef __cplusplus
}
#endif

#endif
