#!/usr/bin/env python3
"""Writes the committed public-key block fixtures of this folder.

The layouts are spelled out here byte by byte, apart from the C++ structures,
so the tests compare the builders against an independent writer. Run it from
anywhere: python3 make_fixtures.py
"""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")

DISPLAY_HEADER = bytes.fromhex(
    "01 00 02 35 35 02 00 01 ff f1 00 11 c7 e0 ef f0 ee f1 20 ed e0 20 ef ee e4 ef e8 f1 fc"
    " f2 00 0f ee f2 ea f0 fb f2 ee e3 ee 20 ea eb fe f7 e0 f3 00 13 e4 eb ff 20 ee f2 ef f0"
    " e0 e2 ea e8 20 e2 20 e1 e0 ed ea f4 00 01 20 f5 00 0a cf ee e4 ef e8 f1 e0 f2 fc 3f ff"
    " 21 ab")
assert len(DISPLAY_HEADER) == 89

CERT_PEM = (b"-----BEGIN CERTIFICATE-----\r\n"
            + b"MIIBszCCAVmgAwIBAgIUQmxvY2tGaXh0dXJlQ2VydGlmaWNhdGUwCgYIKoZIzj0E\r\n" * 6
            + b"AwIwEjEQMA4GA1UEAwwHdGVzdC1jYTAeFw0yNjAxMDEwMDAwMDBaFw0zNjAxMDE=\r\n"
            + b"-----END CERTIFICATE-----\r\n")
# A request as DER: binary, with zero bytes inside.
REQUEST_DER = bytes([0x30, 0x82, 0x01, 0x10, 0x30, 0x81, 0xB7, 0x02, 0x01, 0x00]) + bytes(range(256)) * 1
PACKED = b"MIAGCSqGSIb3DQEHAqCAMIACAQExDzANBglghkgBZQMEAgEFADCABgkqhkiG9w0BBwGggCSABIIB" * 20

def field(text, size):
    assert len(text) < size
    return text + bytes(size - len(text))

def crpro(name, file_name, data, packed=b""):
    assert len(data) <= 3072 and len(packed) <= 10239
    b = field(name, 256) + field(file_name, 256) + struct.pack("<i", len(data)) \
        + data + bytes(3072 - len(data)) + field(packed, 10240)
    assert len(b) == 13828
    return b

def mpro1(name, data):
    assert len(data) <= 8192
    b = field(name, 256) + struct.pack("<i", len(data)) + data + bytes(8192 - len(data))
    assert len(b) == 8452
    return b

def visual(name, data):
    b = field(DISPLAY_HEADER, 256) + mpro1(name, data)
    assert len(b) == 8708
    return b

FIXTURES = {
    # Plain block of the CryptoAPI engine with a PEM certificate; the name in
    # code page 1251 ("Иванов И.И.").
    "crpro_cert.bin": crpro("Иванов И.И.".encode("cp1251"), "Иванов И.И..cer".encode("cp1251"), CERT_PEM),
    # A request as DER with its packed request text.
    "crpro_request.bin": crpro(b"NEWUSER01", b"new.req", REQUEST_DER, PACKED),
    # Message-PRO block with a PEM certificate.
    "mpro1_cert.bin": mpro1(b"PETROV01", CERT_PEM),
    # The device block holding the same Message-PRO block.
    "visual_cert.bin": visual(b"PETROV01", CERT_PEM),
}

if __name__ == "__main__":
    os.makedirs(HERE, exist_ok=True)
    for name, data in FIXTURES.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)
