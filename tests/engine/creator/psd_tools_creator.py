#!/usr/bin/python3
"""Prints, as JSON, what an independent reader sees of a created mockup: header channels,
image resource ids in file order, the XMP packet's line count, every layer's name, channel
ids, compressions and tagged-block keys, placed-layer ids and quilt warps, the linked files
with the layer names of their nested PSDs, and the merged image's size."""
import io
import json
import sys

from psd_tools import PSDImage
from psd_tools.constants import Resource, Tag


def tag_key(key):
    return key.value.decode("ascii") if hasattr(key.value, "decode") else str(key.value)


def main(path):
    psd = PSDImage.open(path)
    out = {"channels": psd._record.header.channels, "resources": []}
    for key in psd._record.image_resources.keys():
        out["resources"].append(int(key.value if hasattr(key, "value") else key))
    xmp = psd._record.image_resources.get_data(Resource.XMP_METADATA)
    out["xmpLines"] = xmp.decode("utf-8").count("\n") + 1 if xmp else 0
    layers = []
    info = psd._record.layer_and_mask_information.layer_info
    for record, channels in zip(info.layer_records, info.channel_image_data):
        entry = {
            "name": record.tagged_blocks.get_data(Tag.UNICODE_LAYER_NAME) or record.name,
            "channels": [int(c.id) for c in record.channel_info],
            "compression": [int(c.compression) for c in channels],
            "blocks": [tag_key(k) for k in record.tagged_blocks.keys()],
        }
        placed = record.tagged_blocks.get_data(Tag.SMART_OBJECT_LAYER_DATA1)
        if placed is not None:
            entry["uniqueId"] = placed.data.get(b"Idnt").value.rstrip("\x00")
            entry["quilt"] = b"quiltWarp" in placed.data
        layers.append(entry)
    out["layers"] = layers
    linked = []
    for block_key in (Tag.LINKED_LAYER1, Tag.LINKED_LAYER2, Tag.LINKED_LAYER3):
        data = psd._record.layer_and_mask_information.tagged_blocks.get_data(block_key) if psd._record.layer_and_mask_information.tagged_blocks else None
        if data is None:
            continue
        for item in data:
            nested = PSDImage.open(io.BytesIO(item.data)) if item.data else None
            linked.append({
                "name": str(item.filename).rstrip("\x00"),
                "uniqueId": str(item.uuid),
                "nestedLayers": [l.name for l in nested] if nested else [],
            })
    out["linked"] = linked
    merged = psd.composite() if False else psd.topil()
    out["merged"] = list(merged.size)
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv[1])
