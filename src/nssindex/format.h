/* The lookup index's layout, shared by the daemon that writes it and the
 * name service module that maps it. Plain C, so that the module can include
 * it without the C++ library.
 *
 * Every number is little-endian and every region starts at a multiple of 4
 * bytes from the start of the file. The file is:
 *
 *   header           struct trel_nss_header, at offset 0
 *   strings          strings_size bytes of NUL-terminated strings; a string
 *                    is named by its offset from the start of this area
 *   users            user_count struct trel_nss_user, ordered by uid
 *   groups           group_count struct trel_nss_group, ordered by gid
 *   members          uint32 indexes into users: each group's members are
 *                    one run of it
 *   user_groups      uint32 indexes into groups: each user's supplementary
 *                    groups are one run of it, ordered by gid
 *   user_name_hash   hash tables of uint32 buckets (below), whose entries
 *   user_id_hash     are indexes into users or groups
 *   group_name_hash
 *   group_id_hash
 *
 * Lookups by name or ID go through the hash tables, so that a lookup reads
 * the header (with the strings the first entries added: the shells most
 * share), one bucket (and the next few), one record and its strings,
 * however many entries the index holds. Enumeration goes by position
 * through the records, in ID order. A reader checks every region against
 * the file's size before the first use and every index and string offset
 * before it follows one.
 *
 * Replacing the index: the writer renames a new file over the path, never
 * rewrites one in place (a file shortened under a mapping faults its
 * readers). After the rename it sets `replaced` in the file it replaced, so
 * that every process still mapping that file sees, at its next lookup, that
 * it should open the path again.
 */
#ifndef TREL_NSSINDEX_FORMAT_H_
#define TREL_NSSINDEX_FORMAT_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TREL_NSS_MAGIC "TRELNSS1"
#define TREL_NSS_MAGIC_SIZE 8
/* A reader serves only its own version; any other is not an index to it. */
#define TREL_NSS_VERSION 2u

/* Where the daemon writes the index unless told otherwise (the unit's
 * StateDirectory=), and the environment variable that moves it for the
 * module (read with secure_getenv, so never by setuid programs). */
#ifndef TREL_NSS_DEFAULT_FILE
#define TREL_NSS_DEFAULT_FILE "/var/lib/trel-ssh/nss.db"
#endif
#define TREL_NSS_FILE_VARIABLE "TREL_NSS_FILE"

/* A region of the file: where it starts and how many entries (bytes for the
 * strings, buckets for a hash table) it holds. */
struct trel_nss_region {
  uint32_t offset;
  uint32_t count;
};

struct trel_nss_header {
  char magic[TREL_NSS_MAGIC_SIZE]; /* TREL_NSS_MAGIC, without its NUL */
  uint32_t version;                /* TREL_NSS_VERSION */
  uint32_t header_size;            /* sizeof(struct trel_nss_header) */
  uint64_t file_size;              /* the whole file, in bytes */
  /* 0 in the index at the path; set (non-zero) in a file once another has
   * been renamed over it. Read with an acquire load: it changes under the
   * mapping. */
  uint32_t replaced;
  /* The lowest uid and gid the writer served (at least 1). No record holds
   * a lower one; a record that does makes the index invalid. */
  uint32_t min_uid;
  uint32_t min_gid;
  uint32_t reserved; /* 0 */
  /* Seconds since the epoch (UTC) after which the index must not be
   * served; 0: it does not expire. */
  uint64_t not_after;
  /* The key of the hash tables' hash (trel_nss_hash), drawn at random for
   * each file written. */
  uint64_t hash_seed;
  struct trel_nss_region users;
  struct trel_nss_region groups;
  struct trel_nss_region members;
  struct trel_nss_region user_groups;
  struct trel_nss_region strings;
  /* Hash tables: `count` buckets each (none when there are no entries). */
  struct trel_nss_region user_name_hash;
  struct trel_nss_region user_id_hash;
  struct trel_nss_region group_name_hash;
  struct trel_nss_region group_id_hash;
};

struct trel_nss_user {
  uint32_t uid;
  uint32_t gid;
  uint32_t name; /* string offsets */
  uint32_t gecos;
  uint32_t home;
  uint32_t shell;
  uint32_t groups_first; /* run of user_groups */
  uint32_t groups_count;
};

struct trel_nss_group {
  uint32_t gid;
  uint32_t name;          /* string offset */
  uint32_t members_first; /* run of members */
  uint32_t members_count;
};

/* A hash table's bucket is one uint32: 0 when empty, else a tag (the top
 * bits) and the position of an entry plus one (the low bits). A key whose
 * hash is h starts at bucket trel_nss_bucket_of(h, buckets) and goes on to
 * the following ones (wrapping around to 0) until an empty bucket ends the
 * search. A bucket whose tag is not trel_nss_tag_of(h) is passed over
 * without reading its entry; one whose tag matches names an entry whose key
 * is then compared with the one sought. Entries are fewer than
 * TREL_NSS_MAX_ENTRIES, which a file of at most 4 GiB implies. */
#define TREL_NSS_BUCKET_INDEX_BITS 28
#define TREL_NSS_BUCKET_INDEX_MASK ((1u << TREL_NSS_BUCKET_INDEX_BITS) - 1u)
#define TREL_NSS_MAX_ENTRIES TREL_NSS_BUCKET_INDEX_MASK

static inline uint32_t trel_nss_bucket_of(uint64_t hash, uint32_t buckets) {
  return (uint32_t)(((hash & 0xffffffffu) * (uint64_t)buckets) >> 32);
}

static inline uint32_t trel_nss_tag_of(uint64_t hash) {
  return (uint32_t)(hash >> (64 - (32 - TREL_NSS_BUCKET_INDEX_BITS)));
}

static inline uint32_t trel_nss_bucket(uint32_t tag, uint32_t index_plus_one) {
  return tag << TREL_NSS_BUCKET_INDEX_BITS | index_plus_one;
}

/* The password field every account shows: no password, and no pointer to a
 * shadow entry (there is none). */
#define TREL_NSS_PASSWORD "*"

/* The hash of the tables: SipHash-1-3 keyed with the header's hash_seed
 * (as the key's two halves: seed, and seed with its bits flipped), so that
 * names chosen in advance cannot be made to collide in a file not yet
 * written. A name is hashed as its bytes without the NUL; an ID as its 4
 * bytes, little-endian. */
static inline uint64_t trel_nss_rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

#define TREL_NSS_SIPROUND(v0, v1, v2, v3) \
  do {                                    \
    v0 += v1;                             \
    v1 = trel_nss_rotl(v1, 13);           \
    v1 ^= v0;                             \
    v0 = trel_nss_rotl(v0, 32);           \
    v2 += v3;                             \
    v3 = trel_nss_rotl(v3, 16);           \
    v3 ^= v2;                             \
    v0 += v3;                             \
    v3 = trel_nss_rotl(v3, 21);           \
    v3 ^= v0;                             \
    v2 += v1;                             \
    v1 = trel_nss_rotl(v1, 17);           \
    v1 ^= v2;                             \
    v2 = trel_nss_rotl(v2, 32);           \
  } while (0)

static inline uint64_t trel_nss_hash(uint64_t seed, const void* data, size_t len) {
  const unsigned char* p = (const unsigned char*)data;
  const uint64_t k0 = seed, k1 = ~seed;
  uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
  uint64_t m, last = (uint64_t)len << 56;
  size_t i, left = len;
  for (; left >= 8; left -= 8, p += 8) {
    m = 0;
    for (i = 0; i < 8; ++i) m |= (uint64_t)p[i] << (8 * i);
    v3 ^= m;
    TREL_NSS_SIPROUND(v0, v1, v2, v3);
    v0 ^= m;
  }
  for (i = 0; i < left; ++i) last |= (uint64_t)p[i] << (8 * i);
  v3 ^= last;
  TREL_NSS_SIPROUND(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  TREL_NSS_SIPROUND(v0, v1, v2, v3);
  TREL_NSS_SIPROUND(v0, v1, v2, v3);
  TREL_NSS_SIPROUND(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

static inline uint64_t trel_nss_hash_name(uint64_t seed, const char* name) {
  return trel_nss_hash(seed, name, strlen(name));
}

static inline uint64_t trel_nss_hash_id(uint64_t seed, uint32_t id) {
  const unsigned char b[4] = {(unsigned char)id, (unsigned char)(id >> 8),
                              (unsigned char)(id >> 16), (unsigned char)(id >> 24)};
  return trel_nss_hash(seed, b, sizeof b);
}

/* The number of buckets a writer gives a table of `count` entries (fewer
 * than TREL_NSS_MAX_ENTRIES): half as many again, plus one, so that a third
 * of the buckets stay empty and searches end early; none for no entries. */
static inline uint32_t trel_nss_buckets_for(uint32_t count) {
  return count == 0 ? 0 : count + count / 2 + 1;
}

#ifdef __cplusplus
}
#endif

#endif /* TREL_NSSINDEX_FORMAT_H_ */
