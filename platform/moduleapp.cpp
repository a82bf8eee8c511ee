/*
 * Runs InitInstance on construction and ExitInstance on destruction, ignoring their results and
 * exceptions.
 */
#include "platform/qzwin.h"

CQzModuleLifetime::CQzModuleLifetime(CQzModuleApp& app) noexcept : m_app(app) {
  try {
    m_app.InitInstance();
  } catch (...) {
  }
}

CQzModuleLifetime::~CQzModuleLifetime() {
  try {
    m_app.ExitInstance();
  } catch (...) {
  }
}
