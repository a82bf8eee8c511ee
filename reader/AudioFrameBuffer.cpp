/*
 * Keeps one reusable block of bytes that grows on demand, and forgets the frame index whenever
 * that block is dropped.
 */
#include "reader/AudioFrameBuffer.h"

#include <cstddef>
#include <new>

BYTE* CAudioFrameBuffer::Reserve(ULONGLONG size) noexcept {
  if (m_pData && m_ui64Capacity >= size) return m_pData.get();
  // Freed before allocating, so a failure leaves capacity 0 and frame -1.
  Free();
  if (size > static_cast<ULONGLONG>(static_cast<std::size_t>(-1))) return nullptr;
  m_pData.reset(new (std::nothrow) BYTE[static_cast<std::size_t>(size)]);
  if (m_pData) m_ui64Capacity = size;
  return m_pData.get();
}

void CAudioFrameBuffer::Free() noexcept {
  m_i64Frame = -1;
  m_pData.reset();
  m_ui64Capacity = 0;
}
