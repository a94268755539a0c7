/* The lookup index's layout, shared by the daemon that writes it and the
 * name service module that maps it. Plain C, so that the module can include
 * it without the C++ library.
 *
 * Every number is little-endian and every record starts at a multiple of 4
 * bytes from the start of the file. The file is:
 *
 *   header        struct trel_nss_header, at offset 0
 *   users         user_count struct trel_nss_user, ordered by uid
 *   user_names    user_count uint32 indexes into users, ordered by name
 *                 (bytewise, as strcmp orders them)
 *   groups        group_count struct trel_nss_group, ordered by gid
 *   group_names   group_count uint32 indexes into groups, ordered by name
 *   members       member_count uint32 indexes into users: each group's
 *                 members are one run of it
 *   user_groups   user_group_count uint32 indexes into groups: each user's
 *                 supplementary groups are one run of it
 *   strings       strings_size bytes of NUL-terminated strings; a string is
 *                 named by its offset from the start of this area
 *
 * Lookups are binary searches over the ordered arrays, straight from the
 * mapping. A reader checks every region against the file's size before the
 * first use and every index and string offset before it follows one.
 */
#ifndef TREL_NSSINDEX_FORMAT_H_
#define TREL_NSSINDEX_FORMAT_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TREL_NSS_MAGIC "TRELNSS1"
#define TREL_NSS_MAGIC_SIZE 8
#define TREL_NSS_VERSION 1u

/* A region of the file: where it starts and how many entries (bytes for the
 * strings) it holds. */
struct trel_nss_region {
  uint32_t offset;
  uint32_t count;
};

struct trel_nss_header {
  char magic[TREL_NSS_MAGIC_SIZE]; /* TREL_NSS_MAGIC, without its NUL */
  uint32_t version;                /* TREL_NSS_VERSION */
  uint32_t header_size;            /* sizeof(struct trel_nss_header) */
  uint64_t file_size;              /* the whole file, in bytes */
  struct trel_nss_region users;
  struct trel_nss_region user_names;
  struct trel_nss_region groups;
  struct trel_nss_region group_names;
  struct trel_nss_region members;
  struct trel_nss_region user_groups;
  struct trel_nss_region strings;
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

/* The password field every account shows: no password, and no pointer to a
 * shadow entry (there is none). */
#define TREL_NSS_PASSWORD "*"

#ifdef __cplusplus
}
#endif

#endif /* TREL_NSSINDEX_FORMAT_H_ */
