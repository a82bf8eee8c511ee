// The rectangle helpers of the window system, with their Windows semantics: a rectangle is
// empty when right <= left or bottom <= top; the operations return FALSE for null pointers.
#pragma once

#include "platform/posix/wintypes.h"

BOOL SetRect(RECT* rc, LONG left, LONG top, LONG right, LONG bottom) noexcept;
BOOL SetRectEmpty(RECT* rc) noexcept;
BOOL CopyRect(RECT* dst, const RECT* src) noexcept;
BOOL IsRectEmpty(const RECT* rc) noexcept;
BOOL EqualRect(const RECT* a, const RECT* b) noexcept;
// Sets dst to the intersection of a and b; when they do not meet, dst becomes all zeros and the
// result is FALSE.
BOOL IntersectRect(RECT* dst, const RECT* a, const RECT* b) noexcept;
// Moves rc by dx, dy (wrapping in two's complement, never undefined).
BOOL OffsetRect(RECT* rc, LONG dx, LONG dy) noexcept;
