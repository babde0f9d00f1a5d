/*
 * Defines an RTP header extension of three zero bytes and hands out instances of it.
 * NewPlayoutDelay creates an instance of a GObject type that is registered on first use, and gives
 * it its id. From then on GStreamer drives it through the function table that classInit fills in.
 * The instance holds no data of its own, so write needs nothing but the buffer it is given.
 */
#include "rtc/gst_playout_delay.h"

#include "rtc/gst_sdp.h"

namespace ovrix::rtc::gst {
namespace {

// Three bytes: the least and the largest delay, 12 bits each, in 10 ms.
constexpr gsize kSize = 3;

// The parent comes first in both structs, because GObject casts between the types by
// reinterpreting the same pointer.
struct OvrixPlayoutDelay {
  GstRTPHeaderExtension parent;
};

struct OvrixPlayoutDelayClass {
  GstRTPHeaderExtensionClass parent_class;
};

GstRTPHeaderExtensionFlags supportedFlags(GstRTPHeaderExtension*) {
  return static_cast<GstRTPHeaderExtensionFlags>(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                                 GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize maxSize(GstRTPHeaderExtension*, const GstBuffer*) {
  return kSize;
}

gssize write(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*,
             guint8* data, gsize size) {
  // A negative result reports failure; otherwise the result is the number of bytes used.
  if (size < kSize) return -1;
  data[0] = data[1] = data[2] = 0;  // min 0, max 0: show at once
  return static_cast<gssize>(kSize);
}

// The agent only sends it.
gboolean read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize,
              GstBuffer*) {
  return TRUE;
}

gboolean setCaps(GstRTPHeaderExtension* ext, GstCaps* caps) {
  return gst_rtp_header_extension_set_caps_from_attributes_helper(ext, caps, "");
}

gboolean setAttributes(GstRTPHeaderExtension*, GstRTPHeaderExtensionDirection, const gchar*) {
  return TRUE;
}

void classInit(gpointer klass, gpointer) {
  GstRTPHeaderExtensionClass* ext = GST_RTP_HEADER_EXTENSION_CLASS(klass);
  ext->get_supported_flags = supportedFlags;
  ext->get_max_size = maxSize;
  ext->write = write;
  ext->read = read;
  ext->set_caps_from_attributes = setCaps;
  ext->set_attributes = setAttributes;
  gst_element_class_set_static_metadata(
      GST_ELEMENT_CLASS(klass), "Playout delay (none)", GST_RTP_HDREXT_ELEMENT_CLASS,
      "Asks the receiver to show each picture at once", "OVRIX Connect");
  // Kept, not copied: the view is of a string literal, NUL included.
  gst_rtp_header_extension_class_set_uri(ext, kPlayoutDelayUri.data());
}

GType playoutDelayType() {
  // A function-local static is initialised once even when threads race here, so the type name is
  // registered a single time; GLib refuses to register the same name twice.
  static const GType type = g_type_register_static_simple(
      GST_TYPE_RTP_HEADER_EXTENSION, "OvrixPlayoutDelay", sizeof(OvrixPlayoutDelayClass), classInit,
      sizeof(OvrixPlayoutDelay), nullptr, GTypeFlags{});
  return type;
}

}  // namespace

GstRTPHeaderExtension* NewPlayoutDelay(int id) {
  auto* ext = GST_RTP_HEADER_EXTENSION(g_object_new(playoutDelayType(), nullptr));
  // g_object_new returns a floating reference for a GstObject; sinking it makes it the full one
  // that the caller must release.
  gst_object_ref_sink(ext);
  gst_rtp_header_extension_set_id(ext, static_cast<guint>(id));
  return ext;
}

}  // namespace ovrix::rtc::gst
