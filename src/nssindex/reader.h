/* Reading the lookup index from memory (a mapping of the file).
 *
 * Plain C without allocation, locks or global state, for the name service
 * module. trel_nss_open checks the header and that every region lies within
 * the bytes; every later access checks each index and string offset it
 * follows, and each ID it returns against the header's minimums, so a
 * truncated, corrupted or hostile index gives "not found" or "invalid",
 * never a read outside the bytes and never uid 0 or gid 0. The functions
 * are thread-safe as long as the bytes stay mapped and the same size while
 * they run; only the header's `replaced` word may change under them.
 */
#ifndef TREL_NSSINDEX_READER_H_
#define TREL_NSSINDEX_READER_H_

#include <stddef.h>
#include <stdint.h>

#include "nssindex/format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the functions below return. */
#define TREL_NSS_FOUND 0
#define TREL_NSS_NOTFOUND (-1)
/* The entry (or the table leading to it) is malformed, or holds an ID below
 * the header's minimum: the index must not be served. */
#define TREL_NSS_INVALID (-2)

/* A checked view of an index; the bytes stay the caller's. */
struct trel_nss_index {
  const unsigned char* base;
  size_t size;
  uint32_t min_uid, min_gid; /* at least 1 */
  uint64_t not_after;        /* 0: no expiry */
  uint64_t hash_seed;
  uint32_t users_off, user_count;
  uint32_t groups_off, group_count;
  uint32_t members_off, member_count;
  uint32_t user_groups_off, user_group_count;
  uint32_t strings_off, strings_size;
  uint32_t user_name_hash_off, user_name_buckets;
  uint32_t user_id_hash_off, user_id_buckets;
  uint32_t group_name_hash_off, group_name_buckets;
  uint32_t group_id_hash_off, group_id_buckets;
};

/* One user or group as read, its strings pointing into the bytes. */
struct trel_nss_user_view {
  uint32_t uid;
  uint32_t gid;
  const char* name;
  const char* gecos;
  const char* home;
  const char* shell;
  uint32_t groups_first, groups_count;
};

struct trel_nss_group_view {
  uint32_t gid;
  const char* name;
  uint32_t members_first, members_count;
};

/* Checks `size` bytes at `data` (at an address that is a multiple of 4, as
 * a mapping's is) and fills `*idx`. Returns 0, or -1 when they are not an
 * index of this version: wrong magic, version, header size or file size; a
 * minimum uid or gid of 0; a region outside the bytes or misaligned (hash
 * tables included). It reads the header alone, so that opening costs one
 * page whatever the size; the rest is checked as it is read (a string must
 * end inside the area, a record's IDs must not be below the minimums: no
 * record's can be proven so without reading them all), and a caller that
 * meets TREL_NSS_INVALID should stop serving the whole index. */
int trel_nss_open(struct trel_nss_index* idx, const void* data, size_t size);

/* Whether the file has been replaced by another at its path (its
 * `replaced` word is set): an acquire load of the word in the bytes, no
 * system call. The caller then opens the path again. */
static inline int trel_nss_replaced(const struct trel_nss_index* idx) {
  const uint32_t* word =
      (const uint32_t*)(const void*)(idx->base + offsetof(struct trel_nss_header, replaced));
  return __atomic_load_n(word, __ATOMIC_ACQUIRE) != 0;
}

/* Whether the index must no longer be served at `now` (seconds since the
 * epoch, as CLOCK_REALTIME gives them): its not_after is set and past. */
static inline int trel_nss_expired(const struct trel_nss_index* idx, int64_t now) {
  return idx->not_after != 0 && now >= 0 && (uint64_t)now > idx->not_after;
}

/* The entry at position `i` of the uid (gid) order. TREL_NSS_FOUND;
 * TREL_NSS_NOTFOUND when i is past the last; TREL_NSS_INVALID when it is
 * malformed (a string offset outside the area, a run outside its region) or
 * its uid or gid is below the header's minimum. */
int trel_nss_user_at(const struct trel_nss_index* idx, uint32_t i, struct trel_nss_user_view* out);
int trel_nss_group_at(const struct trel_nss_index* idx, uint32_t i,
                      struct trel_nss_group_view* out);

/* Lookups through the hash tables: names are compared in place, and an
 * entry is returned only when it is well formed and its key is the one
 * asked for. TREL_NSS_FOUND; TREL_NSS_NOTFOUND; TREL_NSS_INVALID when a
 * bucket names an entry past the last, or the entry found is malformed. */
int trel_nss_user_by_name(const struct trel_nss_index* idx, const char* name,
                          struct trel_nss_user_view* out);
int trel_nss_user_by_uid(const struct trel_nss_index* idx, uint32_t uid,
                         struct trel_nss_user_view* out);
int trel_nss_group_by_name(const struct trel_nss_index* idx, const char* name,
                           struct trel_nss_group_view* out);
int trel_nss_group_by_gid(const struct trel_nss_index* idx, uint32_t gid,
                          struct trel_nss_group_view* out);

/* The name of the `k`th member of `group` (k < members_count), or NULL when
 * its entry is malformed. */
const char* trel_nss_member_name(const struct trel_nss_index* idx,
                                 const struct trel_nss_group_view* group, uint32_t k);
/* The `k`th supplementary group of `user` (k < groups_count), as
 * trel_nss_group_at returns it. */
int trel_nss_user_group(const struct trel_nss_index* idx, const struct trel_nss_user_view* user,
                        uint32_t k, struct trel_nss_group_view* out);

/* Reads every record of the index as the lookups would. TREL_NSS_FOUND
 * when all are well formed, TREL_NSS_INVALID otherwise. It touches the
 * whole file: for tools and tests, not for the module's lookup path. */
int trel_nss_check_all(const struct trel_nss_index* idx);

#ifdef __cplusplus
}
#endif

#endif /* TREL_NSSINDEX_READER_H_ */
