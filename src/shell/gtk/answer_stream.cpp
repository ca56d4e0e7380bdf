/*
 * Defines a GInputStream subtype whose reads come from an owned app::ByteStream held as a raw
 * pointer. A failed read becomes a GError and returns -1. Both close and finalize delete the body
 * and null the pointer, so whichever runs second finds nothing to delete.
 */
#include "shell/gtk/answer_stream.h"

#include <span>

namespace qk::gtk {

namespace {

struct AnswerStream {
  GInputStream parent;
  app::ByteStream* body;
};

struct AnswerStreamClass {
  GInputStreamClass parentClass;
};

G_DEFINE_TYPE(AnswerStream, answer_stream, G_TYPE_INPUT_STREAM)

gssize readBody(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<AnswerStream*>(stream);
  // After close the pointer is null, so any later read reports the end of the stream.
  if (!self->body) return 0;
  auto n = self->body->Read(std::span<char>(static_cast<char*>(buffer), count));
  if (!n) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, n.error().Text().c_str());
    return -1;
  }
  return static_cast<gssize>(*n);
}

gboolean closeBody(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<AnswerStream*>(stream);
  delete self->body;
  self->body = nullptr;
  return TRUE;
}

void finalizeStream(GObject* object) {
  auto* self = reinterpret_cast<AnswerStream*>(object);
  delete self->body;
  self->body = nullptr;
  G_OBJECT_CLASS(answer_stream_parent_class)->finalize(object);
}

void answer_stream_class_init(AnswerStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalizeStream;
  G_INPUT_STREAM_CLASS(klass)->read_fn = readBody;
  G_INPUT_STREAM_CLASS(klass)->close_fn = closeBody;
}

void answer_stream_init(AnswerStream* self) { self->body = nullptr; }

}  // namespace

GInputStream* NewAnswerStream(std::unique_ptr<app::ByteStream> body) {
  auto* self = static_cast<AnswerStream*>(g_object_new(answer_stream_get_type(), nullptr));
  // Ownership passes to the GObject here; if the stream is never closed, finalize frees the body
  // when the last reference goes.
  self->body = body.release();
  return G_INPUT_STREAM(self);
}

}  // namespace qk::gtk
