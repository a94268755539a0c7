#include "nssindex/reader.h"

#include <endian.h>
#include <stddef.h>
#include <string.h>

#include "nssindex/format.h"

_Static_assert(sizeof(struct trel_nss_header) == 80, "header layout");
_Static_assert(sizeof(struct trel_nss_user) == 32, "user record layout");
_Static_assert(sizeof(struct trel_nss_group) == 16, "group record layout");

/* Fields are read through memcpy: the bytes may sit anywhere and hold
 * anything. */
static uint32_t ld32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return le32toh(v);
}

static uint64_t ld64(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return le64toh(v);
}

/* Checks one region of `count` entries of `width` bytes. */
static int region(const unsigned char* base, size_t size, size_t field, uint64_t width,
                  uint32_t* off, uint32_t* count) {
  *off = ld32(base + field);
  *count = ld32(base + field + 4);
  if (*off % 4 != 0 || *off < sizeof(struct trel_nss_header)) return -1;
  /* 32-bit counts times small widths cannot overflow 64 bits. */
  if ((uint64_t)*off + (uint64_t)*count * width > size) return -1;
  return 0;
}

#define HEADER_FIELD(f) offsetof(struct trel_nss_header, f)

int trel_nss_open(struct trel_nss_index* idx, const void* data, size_t size) {
  const unsigned char* b = (const unsigned char*)data;
  uint32_t count;
  memset(idx, 0, sizeof *idx);
  if (data == NULL || size < sizeof(struct trel_nss_header)) return -1;
  if (memcmp(b, TREL_NSS_MAGIC, TREL_NSS_MAGIC_SIZE) != 0) return -1;
  if (ld32(b + HEADER_FIELD(version)) != TREL_NSS_VERSION) return -1;
  if (ld32(b + HEADER_FIELD(header_size)) != sizeof(struct trel_nss_header)) return -1;
  if (ld64(b + HEADER_FIELD(file_size)) != (uint64_t)size) return -1;
  if (region(b, size, HEADER_FIELD(users), sizeof(struct trel_nss_user), &idx->users_off,
             &idx->user_count) != 0 ||
      region(b, size, HEADER_FIELD(user_names), 4, &idx->user_names_off, &count) != 0 ||
      count != idx->user_count ||
      region(b, size, HEADER_FIELD(groups), sizeof(struct trel_nss_group), &idx->groups_off,
             &idx->group_count) != 0 ||
      region(b, size, HEADER_FIELD(group_names), 4, &idx->group_names_off, &count) != 0 ||
      count != idx->group_count ||
      region(b, size, HEADER_FIELD(members), 4, &idx->members_off, &idx->member_count) != 0 ||
      region(b, size, HEADER_FIELD(user_groups), 4, &idx->user_groups_off,
             &idx->user_group_count) != 0 ||
      region(b, size, HEADER_FIELD(strings), 1, &idx->strings_off, &idx->strings_size) != 0) {
    return -1;
  }
  /* Every string ends inside the area once its last byte is a NUL. */
  if (idx->strings_size > 0 && b[idx->strings_off + idx->strings_size - 1] != '\0') return -1;
  idx->base = b;
  idx->size = size;
  return 0;
}

static const char* string_at(const struct trel_nss_index* idx, uint32_t off) {
  if (off >= idx->strings_size) return NULL;
  return (const char*)(idx->base + idx->strings_off + off);
}

static int run_ok(uint32_t first, uint32_t count, uint32_t total) {
  return (uint64_t)first + count <= total;
}

int trel_nss_user_at(const struct trel_nss_index* idx, uint32_t i, struct trel_nss_user_view* out) {
  const unsigned char* r;
  if (idx->base == NULL || i >= idx->user_count) return -1;
  r = idx->base + idx->users_off + (size_t)i * sizeof(struct trel_nss_user);
  out->uid = ld32(r + offsetof(struct trel_nss_user, uid));
  out->gid = ld32(r + offsetof(struct trel_nss_user, gid));
  out->name = string_at(idx, ld32(r + offsetof(struct trel_nss_user, name)));
  out->gecos = string_at(idx, ld32(r + offsetof(struct trel_nss_user, gecos)));
  out->home = string_at(idx, ld32(r + offsetof(struct trel_nss_user, home)));
  out->shell = string_at(idx, ld32(r + offsetof(struct trel_nss_user, shell)));
  out->groups_first = ld32(r + offsetof(struct trel_nss_user, groups_first));
  out->groups_count = ld32(r + offsetof(struct trel_nss_user, groups_count));
  if (out->name == NULL || out->gecos == NULL || out->home == NULL || out->shell == NULL) return -1;
  if (!run_ok(out->groups_first, out->groups_count, idx->user_group_count)) return -1;
  return 0;
}

int trel_nss_group_at(const struct trel_nss_index* idx, uint32_t i,
                      struct trel_nss_group_view* out) {
  const unsigned char* r;
  if (idx->base == NULL || i >= idx->group_count) return -1;
  r = idx->base + idx->groups_off + (size_t)i * sizeof(struct trel_nss_group);
  out->gid = ld32(r + offsetof(struct trel_nss_group, gid));
  out->name = string_at(idx, ld32(r + offsetof(struct trel_nss_group, name)));
  out->members_first = ld32(r + offsetof(struct trel_nss_group, members_first));
  out->members_count = ld32(r + offsetof(struct trel_nss_group, members_count));
  if (out->name == NULL) return -1;
  if (!run_ok(out->members_first, out->members_count, idx->member_count)) return -1;
  return 0;
}

/* The entry position stored at slot `i` of a name order. */
static uint32_t slot(const struct trel_nss_index* idx, uint32_t region_off, uint32_t i) {
  return ld32(idx->base + region_off + (size_t)i * 4);
}

int trel_nss_user_by_name(const struct trel_nss_index* idx, const char* name,
                          struct trel_nss_user_view* out) {
  uint32_t lo = 0, hi;
  if (idx->base == NULL || name == NULL) return -1;
  hi = idx->user_count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    int c;
    if (trel_nss_user_at(idx, slot(idx, idx->user_names_off, mid), out) != 0) return -1;
    c = strcmp(name, out->name);
    if (c == 0) return 0;
    if (c < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return -1;
}

int trel_nss_group_by_name(const struct trel_nss_index* idx, const char* name,
                           struct trel_nss_group_view* out) {
  uint32_t lo = 0, hi;
  if (idx->base == NULL || name == NULL) return -1;
  hi = idx->group_count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    int c;
    if (trel_nss_group_at(idx, slot(idx, idx->group_names_off, mid), out) != 0) return -1;
    c = strcmp(name, out->name);
    if (c == 0) return 0;
    if (c < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return -1;
}

/* The ID of record `i` of a region of records of `width` bytes whose first
 * field is the ID. */
static uint32_t id_at(const struct trel_nss_index* idx, uint32_t region_off, size_t width,
                      uint32_t i) {
  return ld32(idx->base + region_off + (size_t)i * width);
}

int trel_nss_user_by_uid(const struct trel_nss_index* idx, uint32_t uid,
                         struct trel_nss_user_view* out) {
  uint32_t lo = 0, hi;
  if (idx->base == NULL) return -1;
  hi = idx->user_count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const uint32_t v = id_at(idx, idx->users_off, sizeof(struct trel_nss_user), mid);
    if (v == uid) return trel_nss_user_at(idx, mid, out);
    if (uid < v) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return -1;
}

int trel_nss_group_by_gid(const struct trel_nss_index* idx, uint32_t gid,
                          struct trel_nss_group_view* out) {
  uint32_t lo = 0, hi;
  if (idx->base == NULL) return -1;
  hi = idx->group_count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const uint32_t v = id_at(idx, idx->groups_off, sizeof(struct trel_nss_group), mid);
    if (v == gid) return trel_nss_group_at(idx, mid, out);
    if (gid < v) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return -1;
}

const char* trel_nss_member_name(const struct trel_nss_index* idx,
                                 const struct trel_nss_group_view* group, uint32_t k) {
  struct trel_nss_user_view user;
  if (k >= group->members_count || !run_ok(group->members_first, k + 1, idx->member_count)) {
    return NULL;
  }
  if (trel_nss_user_at(idx, slot(idx, idx->members_off, group->members_first + k), &user) != 0) {
    return NULL;
  }
  return user.name;
}

int trel_nss_user_group(const struct trel_nss_index* idx, const struct trel_nss_user_view* user,
                        uint32_t k, struct trel_nss_group_view* out) {
  if (k >= user->groups_count || !run_ok(user->groups_first, k + 1, idx->user_group_count)) {
    return -1;
  }
  return trel_nss_group_at(idx, slot(idx, idx->user_groups_off, user->groups_first + k), out);
}
