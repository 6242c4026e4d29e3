/* Test builds against musl only. Debian's static libc++ was built for
 * glibc: with _FORTIFY_SOURCE, so it calls glibc's checked variants of a few
 * functions, and with two locale-taking conversions that musl lacks. These
 * stand-ins do the same work with musl's plain functions (musl has a single
 * locale, so the locale argument carries nothing). */
#define _GNU_SOURCE
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

void* __memmove_chk(void* dst, const void* src, size_t n, size_t dst_size) {
  if (n > dst_size) abort();
  return memmove(dst, src, n);
}

wchar_t* __wmemcpy_chk(wchar_t* dst, const wchar_t* src, size_t n, size_t dst_size) {
  if (n > dst_size) abort();
  return wmemcpy(dst, src, n);
}

wchar_t* __wmemmove_chk(wchar_t* dst, const wchar_t* src, size_t n, size_t dst_size) {
  if (n > dst_size) abort();
  return wmemmove(dst, src, n);
}

int __vsnprintf_chk(char* dst, size_t n, int flag, size_t dst_size, const char* fmt, va_list ap) {
  (void)flag;
  if (n > dst_size) abort();
  return vsnprintf(dst, n, fmt, ap);
}

int __vasprintf_chk(char** out, int flag, const char* fmt, va_list ap) {
  (void)flag;
  return vasprintf(out, fmt, ap);
}

int __vfprintf_chk(FILE* f, int flag, const char* fmt, va_list ap) {
  (void)flag;
  return vfprintf(f, fmt, ap);
}

int __fprintf_chk(FILE* f, int flag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = __vfprintf_chk(f, flag, fmt, ap);
  va_end(ap);
  return n;
}

long long strtoll_l(const char* s, char** end, int base, locale_t loc) {
  (void)loc;
  return strtoll(s, end, base);
}

unsigned long long strtoull_l(const char* s, char** end, int base, locale_t loc) {
  (void)loc;
  return strtoull(s, end, base);
}
