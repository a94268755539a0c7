/* Reading the lookup index from memory (a mapping of the file).
 *
 * Plain C without allocation, locks or global state, for the name service
 * module. trel_nss_open checks the header and that every region lies within
 * the bytes; every later access checks each index and string offset it
 * follows, so a truncated, corrupted or hostile index gives "not found" or
 * "invalid", never a read outside the bytes. The functions are thread-safe
 * as long as the bytes stay mapped and unchanged while they run.
 */
#ifndef TREL_NSSINDEX_READER_H_
#define TREL_NSSINDEX_READER_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A checked view of an index; the bytes stay the caller's. */
struct trel_nss_index {
  const unsigned char* base;
  size_t size;
  uint32_t users_off, user_count;
  uint32_t user_names_off;
  uint32_t groups_off, group_count;
  uint32_t group_names_off;
  uint32_t members_off, member_count;
  uint32_t user_groups_off, user_group_count;
  uint32_t strings_off, strings_size;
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

/* Checks `size` bytes at `data` and fills `*idx`. Returns 0, or -1 when they
 * are not an index of this version (wrong magic, version or sizes, a region
 * outside the bytes or misaligned, a string area not ending in NUL). */
int trel_nss_open(struct trel_nss_index* idx, const void* data, size_t size);

/* The entry at position `i` of the uid (gid) order. Return 0, or -1 when
 * there is none or it is malformed (a string offset outside the area, a run
 * outside its region). */
int trel_nss_user_at(const struct trel_nss_index* idx, uint32_t i, struct trel_nss_user_view* out);
int trel_nss_group_at(const struct trel_nss_index* idx, uint32_t i,
                      struct trel_nss_group_view* out);

/* Lookups: binary searches; an entry is returned only when it is well formed
 * and its key is the one asked for. Return 0, or -1 when not found. */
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
/* The `k`th supplementary group of `user` (k < groups_count). Returns 0, or
 * -1 when its entry is malformed. */
int trel_nss_user_group(const struct trel_nss_index* idx, const struct trel_nss_user_view* user,
                        uint32_t k, struct trel_nss_group_view* out);

#ifdef __cplusplus
}
#endif

#endif /* TREL_NSSINDEX_READER_H_ */
