/*
 * Joins received pieces into lines, carrying an unfinished line or the dropping state over to the
 * next call.
 */
#include "core/server/CommandLines.h"

#include <algorithm>

CommandLines::Taken CommandLines::add(const char* data, size_t size)
{
    Taken taken;
    const char* const end = data + size;
    while (data < end) {
        const char* const lineEnd = std::find(data, end, '\n');
        const bool whole = lineEnd != end;
        // Tested before appending, so m_partial never grows past kMaxLine; a line of exactly that
        // length, its break not counted, is kept.
        if (!m_dropping && m_partial.size() + size_t(lineEnd - data) > kMaxLine) {
            m_partial.clear();
            m_dropping = true;
            ++taken.dropped;
        }
        if (!m_dropping)
            m_partial.append(data, lineEnd);
        if (whole) {
            if (!m_dropping) {
                taken.lines += m_partial;
                taken.lines += '\n';
            }
            m_partial.clear();
            m_dropping = false;
        }
        data = whole ? lineEnd + 1 : end;
    }
    return taken;
}
