/*
 * Plain coordinate arithmetic on caller-owned rectangles, with no shared state. Pointers are
 * checked before use, and IntersectRect builds on IsRectEmpty and SetRectEmpty so that one
 * definition of emptiness holds throughout.
 */
#include "platform/posix/rect.h"

#include <algorithm>

BOOL SetRect(RECT* rc, LONG left, LONG top, LONG right, LONG bottom) noexcept {
  if (!rc) return FALSE;
  rc->left = left;
  rc->top = top;
  rc->right = right;
  rc->bottom = bottom;
  return TRUE;
}

BOOL SetRectEmpty(RECT* rc) noexcept { return SetRect(rc, 0, 0, 0, 0); }

BOOL CopyRect(RECT* dst, const RECT* src) noexcept {
  if (!dst || !src) return FALSE;
  *dst = *src;
  return TRUE;
}

// A null pointer counts as empty, so the answer here is TRUE.
BOOL IsRectEmpty(const RECT* rc) noexcept {
  if (!rc) return TRUE;
  return rc->right <= rc->left || rc->bottom <= rc->top ? TRUE : FALSE;
}

BOOL EqualRect(const RECT* a, const RECT* b) noexcept {
  if (!a || !b) return FALSE;
  return a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom ? TRUE : FALSE;
}

BOOL IntersectRect(RECT* dst, const RECT* a, const RECT* b) noexcept {
  if (!dst || !a || !b) return FALSE;
  // Built in a local so that dst may be a or b. For example, (0,0,10,10) and (5,5,20,20) give
  // (5,5,10,10).
  RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
         std::min(a->bottom, b->bottom)};
  if (IsRectEmpty(a) || IsRectEmpty(b) || IsRectEmpty(&r)) {
    SetRectEmpty(dst);
    return FALSE;
  }
  *dst = r;
  return TRUE;
}

// Adds as unsigned because signed overflow is undefined: 2147483647 + 1 becomes -2147483648.
static LONG WrapAdd(LONG a, LONG b) noexcept {
  return static_cast<LONG>(static_cast<ULONG>(a) + static_cast<ULONG>(b));
}

BOOL OffsetRect(RECT* rc, LONG dx, LONG dy) noexcept {
  if (!rc) return FALSE;
  rc->left = WrapAdd(rc->left, dx);
  rc->right = WrapAdd(rc->right, dx);
  rc->top = WrapAdd(rc->top, dy);
  rc->bottom = WrapAdd(rc->bottom, dy);
  return TRUE;
}
