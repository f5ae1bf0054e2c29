"""The payloads the benchmarks' effects return.

SMALL is what the wall-clock benchmarks have always used. DOC_2K is a realistic
decoded JSON response (an order, as a shop's API would return it): 14 containers
(dicts and lists, the outer one included) holding 53 leaves (strings, ints,
floats, booleans, null), about 2 KB once dumped. Both are built once; an effect
returns a fresh outcome dict around the same payload object on every call.
"""

import json


def _line(sku: str, name: str, qty: int, price: float, url: str) -> dict:
    return {"sku": sku, "name": name, "quantity": qty, "unit_price": price, "image_url": url}


SMALL = {"n": 1}

DOC_2K = {
    "id": "ord_8f14e45fceea167a5a36dedd4bea2543",
    "object": "order",
    "created": 1733990400,
    "status": "shipped",
    "currency": "eur",
    "customer": {
        "id": "cus_c4ca4238a0b923820dcc509a6f75849b",
        "name": "Johanna Müller-Lüdenscheidt",
        "email": "johanna.mueller@example.org",
        "vip": False,
        "address": {
            "line1": "Friedrichstraße 123",
            "line2": None,
            "city": "Berlin",
            "postal_code": "10117",
            "country": "DE",
        },
    },
    "items": [
        _line("SKU-100-BLK-M", "Merino wool crew neck jumper, black, size M, regular fit", 2, 59.95,
              "https://cdn.shop.example/img/products/SKU-100-BLK-M/front-1200x1600.jpg"),
        _line("SKU-220-NAT", "Heavy organic canvas tote bag with inner zip pocket, natural", 1, 24.5,
              "https://cdn.shop.example/img/products/SKU-220-NAT/front-1200x1600.jpg"),
        _line("SKU-371-GRY-42", "Trail running shoe with reinforced toe cap, grey and orange, EU 42", 1, 139.0,
              "https://cdn.shop.example/img/products/SKU-371-GRY-42/side-1200x1600.jpg"),
    ],
    "totals": {"subtotal": 283.4, "shipping": 4.95, "tax": 45.25, "total": 288.35},
    "shipment": {
        "carrier": "dhl",
        "service": "paket",
        "tracking_number": "00340434161094042557",
        "events": [
            {"at": "2024-12-12T09:14:00Z", "status": "label_created",
             "location": "Berlin-Mitte parcel centre, Germany"},
            {"at": "2024-12-12T17:42:00Z", "status": "in_transit",
             "location": "Leipzig/Radefeld international hub, Germany"},
        ],
    },
    "payment_method": "card",
    "amount_paid": 288.35,
    "tags": ["gift", "priority", "eu"],
    "metadata": {
        "channel": "web",
        "campaign": "winter-sale-2024",
        "affiliate": None,
        "ip": "203.0.113.42",
        "user_agent": "Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0",
    },
    "notes": ("Please leave the parcel with the neighbour at number 125 if nobody answers the "
              "door; the courtyard gate code is 4711. Gift wrap the jumper and put no invoice in the "
              "box: it is a birthday present."),
}


def shape(value) -> tuple[int, int]:
    """(containers, leaves) of a JSON-like value."""
    if isinstance(value, dict):
        parts = [shape(v) for v in value.values()]
    elif isinstance(value, list):
        parts = [shape(v) for v in value]
    else:
        return 0, 1
    return 1 + sum(c for c, _ in parts), sum(leaf for _, leaf in parts)


def describe(value) -> str:
    containers, leaves = shape(value)
    return f"{containers} containers, {leaves} leaves, {len(json.dumps(value))} bytes as JSON"


if __name__ == "__main__":
    print("SMALL:", describe(SMALL))
    print("DOC_2K:", describe(DOC_2K))
