"""Key types, mechanisms and mechanism parameters.

:class:`KeyType` (``CKK_*``) and :class:`Mechanism` (``CKM_*``) carry the
values of PKCS #11 up to version 3.2, ML-KEM, ML-DSA and SLH-DSA included.
:class:`MGF` (``CKG_MGF1_*``) and :class:`KDF` (``CKD_*``) are the mask
generation and key derivation functions used inside mechanism parameters;
:class:`MLKEMParameterSet`, :class:`MLDSAParameterSet` and
:class:`SLHDSAParameterSet` are the values of ``Attribute.PARAMETER_SET``.

:class:`GCMParams` and :class:`CTRParams` are the parameters of
:attr:`Mechanism.AES_GCM` and :attr:`Mechanism.AES_CTR`;
:class:`SignContextParams` and :class:`HashSignContextParams` those of the
ML-DSA and SLH-DSA signatures (a context string and :class:`HedgeType`).

>>> from keyward.mechanisms import Mechanism, KeyType
>>> Mechanism.AES_CBC_PAD
<Mechanism.AES_CBC_PAD: 4229>
>>> KeyType(0x1F)
<KeyType.AES: 31>
"""

from __future__ import annotations

from ._enum import CKEnum

__all__ = [
    "KeyType",
    "Mechanism",
    "MGF",
    "KDF",
    "MLKEMParameterSet",
    "MLDSAParameterSet",
    "SLHDSAParameterSet",
    "HedgeType",
    "GCMParams",
    "CTRParams",
    "SignContextParams",
    "HashSignContextParams",
]


class KeyType(CKEnum):
    """Key types (``CKK_*``), the value of ``Attribute.KEY_TYPE``."""

    RSA = 0x00000000
    DSA = 0x00000001
    DH = 0x00000002
    EC = 0x00000003
    ECDSA = 0x00000003
    X9_42_DH = 0x00000004
    KEA = 0x00000005
    GENERIC_SECRET = 0x00000010
    RC2 = 0x00000011
    RC4 = 0x00000012
    DES = 0x00000013
    DES2 = 0x00000014
    DES3 = 0x00000015
    CAST = 0x00000016
    CAST3 = 0x00000017
    CAST5 = 0x00000018
    CAST128 = 0x00000018
    RC5 = 0x00000019
    IDEA = 0x0000001A
    SKIPJACK = 0x0000001B
    BATON = 0x0000001C
    JUNIPER = 0x0000001D
    CDMF = 0x0000001E
    AES = 0x0000001F
    BLOWFISH = 0x00000020
    TWOFISH = 0x00000021
    SECURID = 0x00000022
    HOTP = 0x00000023
    ACTI = 0x00000024
    CAMELLIA = 0x00000025
    ARIA = 0x00000026
    MD5_HMAC = 0x00000027
    SHA_1_HMAC = 0x00000028
    RIPEMD128_HMAC = 0x00000029
    RIPEMD160_HMAC = 0x0000002A
    SHA256_HMAC = 0x0000002B
    SHA384_HMAC = 0x0000002C
    SHA512_HMAC = 0x0000002D
    SHA224_HMAC = 0x0000002E
    SEED = 0x0000002F
    GOSTR3410 = 0x00000030
    GOSTR3411 = 0x00000031
    GOST28147 = 0x00000032
    CHACHA20 = 0x00000033
    POLY1305 = 0x00000034
    AES_XTS = 0x00000035
    SHA3_224_HMAC = 0x00000036
    SHA3_256_HMAC = 0x00000037
    SHA3_384_HMAC = 0x00000038
    SHA3_512_HMAC = 0x00000039
    BLAKE2B_160_HMAC = 0x0000003A
    BLAKE2B_256_HMAC = 0x0000003B
    BLAKE2B_384_HMAC = 0x0000003C
    BLAKE2B_512_HMAC = 0x0000003D
    SALSA20 = 0x0000003E
    X2RATCHET = 0x0000003F
    EC_EDWARDS = 0x00000040
    EC_MONTGOMERY = 0x00000041
    HKDF = 0x00000042
    SHA512_224_HMAC = 0x00000043
    SHA512_256_HMAC = 0x00000044
    SHA512_T_HMAC = 0x00000045
    HSS = 0x00000046
    XMSS = 0x00000047
    XMSSMT = 0x00000048
    ML_KEM = 0x00000049
    ML_DSA = 0x0000004A
    SLH_DSA = 0x0000004B
    VENDOR_DEFINED = 0x80000000


class Mechanism(CKEnum):
    """Mechanisms (``CKM_*``): what an operation does and how.

    >>> Mechanism.SHA256_RSA_PKCS_PSS
    <Mechanism.SHA256_RSA_PKCS_PSS: 67>
    """

    # RSA, and the post-quantum mechanisms of 3.2 placed among them
    RSA_PKCS_KEY_PAIR_GEN = 0x00000000
    RSA_PKCS = 0x00000001
    RSA_9796 = 0x00000002
    RSA_X_509 = 0x00000003
    MD2_RSA_PKCS = 0x00000004
    MD5_RSA_PKCS = 0x00000005
    SHA1_RSA_PKCS = 0x00000006
    RIPEMD128_RSA_PKCS = 0x00000007
    RIPEMD160_RSA_PKCS = 0x00000008
    RSA_PKCS_OAEP = 0x00000009
    RSA_X9_31_KEY_PAIR_GEN = 0x0000000A
    RSA_X9_31 = 0x0000000B
    SHA1_RSA_X9_31 = 0x0000000C
    RSA_PKCS_PSS = 0x0000000D
    SHA1_RSA_PKCS_PSS = 0x0000000E
    ML_KEM_KEY_PAIR_GEN = 0x0000000F
    DSA_KEY_PAIR_GEN = 0x00000010
    DSA = 0x00000011
    DSA_SHA1 = 0x00000012
    DSA_SHA224 = 0x00000013
    DSA_SHA256 = 0x00000014
    DSA_SHA384 = 0x00000015
    DSA_SHA512 = 0x00000016
    ML_KEM = 0x00000017
    DSA_SHA3_224 = 0x00000018
    DSA_SHA3_256 = 0x00000019
    DSA_SHA3_384 = 0x0000001A
    DSA_SHA3_512 = 0x0000001B
    ML_DSA_KEY_PAIR_GEN = 0x0000001C
    ML_DSA = 0x0000001D
    HASH_ML_DSA = 0x0000001F
    DH_PKCS_KEY_PAIR_GEN = 0x00000020
    DH_PKCS_DERIVE = 0x00000021
    HASH_ML_DSA_SHA224 = 0x00000023
    HASH_ML_DSA_SHA256 = 0x00000024
    HASH_ML_DSA_SHA384 = 0x00000025
    HASH_ML_DSA_SHA512 = 0x00000026
    HASH_ML_DSA_SHA3_224 = 0x00000027
    HASH_ML_DSA_SHA3_256 = 0x00000028
    HASH_ML_DSA_SHA3_384 = 0x00000029
    HASH_ML_DSA_SHA3_512 = 0x0000002A
    HASH_ML_DSA_SHAKE128 = 0x0000002B
    HASH_ML_DSA_SHAKE256 = 0x0000002C
    SLH_DSA_KEY_PAIR_GEN = 0x0000002D
    SLH_DSA = 0x0000002E
    X9_42_DH_KEY_PAIR_GEN = 0x00000030
    X9_42_DH_DERIVE = 0x00000031
    X9_42_DH_HYBRID_DERIVE = 0x00000032
    X9_42_MQV_DERIVE = 0x00000033
    HASH_SLH_DSA = 0x00000034
    HASH_SLH_DSA_SHA224 = 0x00000036
    HASH_SLH_DSA_SHA256 = 0x00000037
    HASH_SLH_DSA_SHA384 = 0x00000038
    HASH_SLH_DSA_SHA512 = 0x00000039
    HASH_SLH_DSA_SHA3_224 = 0x0000003A
    HASH_SLH_DSA_SHA3_256 = 0x0000003B
    HASH_SLH_DSA_SHA3_384 = 0x0000003C
    HASH_SLH_DSA_SHA3_512 = 0x0000003D
    HASH_SLH_DSA_SHAKE128 = 0x0000003E
    HASH_SLH_DSA_SHAKE256 = 0x0000003F
    SHA256_RSA_PKCS = 0x00000040
    SHA384_RSA_PKCS = 0x00000041
    SHA512_RSA_PKCS = 0x00000042
    SHA256_RSA_PKCS_PSS = 0x00000043
    SHA384_RSA_PKCS_PSS = 0x00000044
    SHA512_RSA_PKCS_PSS = 0x00000045
    SHA224_RSA_PKCS = 0x00000046
    SHA224_RSA_PKCS_PSS = 0x00000047
    SHA512_224 = 0x00000048
    SHA512_224_HMAC = 0x00000049
    SHA512_224_HMAC_GENERAL = 0x0000004A
    SHA512_224_KEY_DERIVATION = 0x0000004B
    SHA512_256 = 0x0000004C
    SHA512_256_HMAC = 0x0000004D
    SHA512_256_HMAC_GENERAL = 0x0000004E
    SHA512_256_KEY_DERIVATION = 0x0000004F
    SHA512_T = 0x00000050
    SHA512_T_HMAC = 0x00000051
    SHA512_T_HMAC_GENERAL = 0x00000052
    SHA512_T_KEY_DERIVATION = 0x00000053
    SHA3_256_RSA_PKCS = 0x00000060
    SHA3_384_RSA_PKCS = 0x00000061
    SHA3_512_RSA_PKCS = 0x00000062
    SHA3_256_RSA_PKCS_PSS = 0x00000063
    SHA3_384_RSA_PKCS_PSS = 0x00000064
    SHA3_512_RSA_PKCS_PSS = 0x00000065
    SHA3_224_RSA_PKCS = 0x00000066
    SHA3_224_RSA_PKCS_PSS = 0x00000067

    # Legacy block and stream ciphers
    RC2_KEY_GEN = 0x00000100
    RC2_ECB = 0x00000101
    RC2_CBC = 0x00000102
    RC2_MAC = 0x00000103
    RC2_MAC_GENERAL = 0x00000104
    RC2_CBC_PAD = 0x00000105
    RC4_KEY_GEN = 0x00000110
    RC4 = 0x00000111
    DES_KEY_GEN = 0x00000120
    DES_ECB = 0x00000121
    DES_CBC = 0x00000122
    DES_MAC = 0x00000123
    DES_MAC_GENERAL = 0x00000124
    DES_CBC_PAD = 0x00000125
    DES2_KEY_GEN = 0x00000130
    DES3_KEY_GEN = 0x00000131
    DES3_ECB = 0x00000132
    DES3_CBC = 0x00000133
    DES3_MAC = 0x00000134
    DES3_MAC_GENERAL = 0x00000135
    DES3_CBC_PAD = 0x00000136
    DES3_CMAC_GENERAL = 0x00000137
    DES3_CMAC = 0x00000138
    CDMF_KEY_GEN = 0x00000140
    CDMF_ECB = 0x00000141
    CDMF_CBC = 0x00000142
    CDMF_MAC = 0x00000143
    CDMF_MAC_GENERAL = 0x00000144
    CDMF_CBC_PAD = 0x00000145
    DES_OFB64 = 0x00000150
    DES_OFB8 = 0x00000151
    DES_CFB64 = 0x00000152
    DES_CFB8 = 0x00000153

    # Digests and HMACs
    MD2 = 0x00000200
    MD2_HMAC = 0x00000201
    MD2_HMAC_GENERAL = 0x00000202
    MD5 = 0x00000210
    MD5_HMAC = 0x00000211
    MD5_HMAC_GENERAL = 0x00000212
    SHA_1 = 0x00000220
    SHA_1_HMAC = 0x00000221
    SHA_1_HMAC_GENERAL = 0x00000222
    RIPEMD128 = 0x00000230
    RIPEMD128_HMAC = 0x00000231
    RIPEMD128_HMAC_GENERAL = 0x00000232
    RIPEMD160 = 0x00000240
    RIPEMD160_HMAC = 0x00000241
    RIPEMD160_HMAC_GENERAL = 0x00000242
    SHA256 = 0x00000250
    SHA256_HMAC = 0x00000251
    SHA256_HMAC_GENERAL = 0x00000252
    SHA224 = 0x00000255
    SHA224_HMAC = 0x00000256
    SHA224_HMAC_GENERAL = 0x00000257
    SHA384 = 0x00000260
    SHA384_HMAC = 0x00000261
    SHA384_HMAC_GENERAL = 0x00000262
    SHA512 = 0x00000270
    SHA512_HMAC = 0x00000271
    SHA512_HMAC_GENERAL = 0x00000272
    SECURID_KEY_GEN = 0x00000280
    SECURID = 0x00000282
    HOTP_KEY_GEN = 0x00000290
    HOTP = 0x00000291
    ACTI = 0x000002A0
    ACTI_KEY_GEN = 0x000002A1
    SHA3_256 = 0x000002B0
    SHA3_256_HMAC = 0x000002B1
    SHA3_256_HMAC_GENERAL = 0x000002B2
    SHA3_256_KEY_GEN = 0x000002B3
    SHA3_224 = 0x000002B5
    SHA3_224_HMAC = 0x000002B6
    SHA3_224_HMAC_GENERAL = 0x000002B7
    SHA3_224_KEY_GEN = 0x000002B8
    SHA3_384 = 0x000002C0
    SHA3_384_HMAC = 0x000002C1
    SHA3_384_HMAC_GENERAL = 0x000002C2
    SHA3_384_KEY_GEN = 0x000002C3
    SHA3_512 = 0x000002D0
    SHA3_512_HMAC = 0x000002D1
    SHA3_512_HMAC_GENERAL = 0x000002D2
    SHA3_512_KEY_GEN = 0x000002D3

    # CAST family, RC5, IDEA
    CAST_KEY_GEN = 0x00000300
    CAST_ECB = 0x00000301
    CAST_CBC = 0x00000302
    CAST_MAC = 0x00000303
    CAST_MAC_GENERAL = 0x00000304
    CAST_CBC_PAD = 0x00000305
    CAST3_KEY_GEN = 0x00000310
    CAST3_ECB = 0x00000311
    CAST3_CBC = 0x00000312
    CAST3_MAC = 0x00000313
    CAST3_MAC_GENERAL = 0x00000314
    CAST3_CBC_PAD = 0x00000315
    CAST5_KEY_GEN = 0x00000320
    CAST128_KEY_GEN = 0x00000320
    CAST5_ECB = 0x00000321
    CAST128_ECB = 0x00000321
    CAST5_CBC = 0x00000322
    CAST128_CBC = 0x00000322
    CAST5_MAC = 0x00000323
    CAST128_MAC = 0x00000323
    CAST5_MAC_GENERAL = 0x00000324
    CAST128_MAC_GENERAL = 0x00000324
    CAST5_CBC_PAD = 0x00000325
    CAST128_CBC_PAD = 0x00000325
    RC5_KEY_GEN = 0x00000330
    RC5_ECB = 0x00000331
    RC5_CBC = 0x00000332
    RC5_MAC = 0x00000333
    RC5_MAC_GENERAL = 0x00000334
    RC5_CBC_PAD = 0x00000335
    IDEA_KEY_GEN = 0x00000340
    IDEA_ECB = 0x00000341
    IDEA_CBC = 0x00000342
    IDEA_MAC = 0x00000343
    IDEA_MAC_GENERAL = 0x00000344
    IDEA_CBC_PAD = 0x00000345

    # Generic secrets, key derivation, SSL/TLS
    GENERIC_SECRET_KEY_GEN = 0x00000350
    CONCATENATE_BASE_AND_KEY = 0x00000360
    CONCATENATE_BASE_AND_DATA = 0x00000362
    CONCATENATE_DATA_AND_BASE = 0x00000363
    XOR_BASE_AND_DATA = 0x00000364
    EXTRACT_KEY_FROM_KEY = 0x00000365
    SSL3_PRE_MASTER_KEY_GEN = 0x00000370
    SSL3_MASTER_KEY_DERIVE = 0x00000371
    SSL3_KEY_AND_MAC_DERIVE = 0x00000372
    SSL3_MASTER_KEY_DERIVE_DH = 0x00000373
    TLS_PRE_MASTER_KEY_GEN = 0x00000374
    TLS_MASTER_KEY_DERIVE = 0x00000375
    TLS_KEY_AND_MAC_DERIVE = 0x00000376
    TLS_MASTER_KEY_DERIVE_DH = 0x00000377
    TLS_PRF = 0x00000378
    SSL3_MD5_MAC = 0x00000380
    SSL3_SHA1_MAC = 0x00000381
    MD5_KEY_DERIVATION = 0x00000390
    MD2_KEY_DERIVATION = 0x00000391
    SHA1_KEY_DERIVATION = 0x00000392
    SHA256_KEY_DERIVATION = 0x00000393
    SHA384_KEY_DERIVATION = 0x00000394
    SHA512_KEY_DERIVATION = 0x00000395
    SHA224_KEY_DERIVATION = 0x00000396
    SHA3_256_KEY_DERIVE = 0x00000397
    SHA3_256_KEY_DERIVATION = 0x00000397
    SHA3_224_KEY_DERIVE = 0x00000398
    SHA3_224_KEY_DERIVATION = 0x00000398
    SHA3_384_KEY_DERIVE = 0x00000399
    SHA3_384_KEY_DERIVATION = 0x00000399
    SHA3_512_KEY_DERIVE = 0x0000039A
    SHA3_512_KEY_DERIVATION = 0x0000039A
    SHAKE_128_KEY_DERIVE = 0x0000039B
    SHAKE_128_KEY_DERIVATION = 0x0000039B
    SHAKE_256_KEY_DERIVE = 0x0000039C
    SHAKE_256_KEY_DERIVATION = 0x0000039C
    PBE_MD2_DES_CBC = 0x000003A0
    PBE_MD5_DES_CBC = 0x000003A1
    PBE_MD5_CAST_CBC = 0x000003A2
    PBE_MD5_CAST3_CBC = 0x000003A3
    PBE_MD5_CAST5_CBC = 0x000003A4
    PBE_MD5_CAST128_CBC = 0x000003A4
    PBE_SHA1_CAST5_CBC = 0x000003A5
    PBE_SHA1_CAST128_CBC = 0x000003A5
    PBE_SHA1_RC4_128 = 0x000003A6
    PBE_SHA1_RC4_40 = 0x000003A7
    PBE_SHA1_DES3_EDE_CBC = 0x000003A8
    PBE_SHA1_DES2_EDE_CBC = 0x000003A9
    PBE_SHA1_RC2_128_CBC = 0x000003AA
    PBE_SHA1_RC2_40_CBC = 0x000003AB
    SP800_108_COUNTER_KDF = 0x000003AC
    SP800_108_FEEDBACK_KDF = 0x000003AD
    SP800_108_DOUBLE_PIPELINE_KDF = 0x000003AE
    PKCS5_PBKD2 = 0x000003B0
    PBA_SHA1_WITH_SHA1_HMAC = 0x000003C0
    WTLS_PRE_MASTER_KEY_GEN = 0x000003D0
    WTLS_MASTER_KEY_DERIVE = 0x000003D1
    WTLS_MASTER_KEY_DERIVE_DH_ECC = 0x000003D2
    WTLS_PRF = 0x000003D3
    WTLS_SERVER_KEY_AND_MAC_DERIVE = 0x000003D4
    WTLS_CLIENT_KEY_AND_MAC_DERIVE = 0x000003D5
    TLS10_MAC_SERVER = 0x000003D6
    TLS10_MAC_CLIENT = 0x000003D7
    TLS12_MAC = 0x000003D8
    TLS12_KDF = 0x000003D9
    TLS12_MASTER_KEY_DERIVE = 0x000003E0
    TLS12_KEY_AND_MAC_DERIVE = 0x000003E1
    TLS12_MASTER_KEY_DERIVE_DH = 0x000003E2
    TLS12_KEY_SAFE_DERIVE = 0x000003E3
    TLS_MAC = 0x000003E4
    TLS_KDF = 0x000003E5
    KEY_WRAP_LYNKS = 0x00000400
    KEY_WRAP_SET_OAEP = 0x00000401
    CMS_SIG = 0x00000500
    KIP_DERIVE = 0x00000510
    KIP_WRAP = 0x00000511
    KIP_MAC = 0x00000512

    # Camellia, ARIA, SEED
    CAMELLIA_KEY_GEN = 0x00000550
    CAMELLIA_ECB = 0x00000551
    CAMELLIA_CBC = 0x00000552
    CAMELLIA_MAC = 0x00000553
    CAMELLIA_MAC_GENERAL = 0x00000554
    CAMELLIA_CBC_PAD = 0x00000555
    CAMELLIA_ECB_ENCRYPT_DATA = 0x00000556
    CAMELLIA_CBC_ENCRYPT_DATA = 0x00000557
    CAMELLIA_CTR = 0x00000558
    ARIA_KEY_GEN = 0x00000560
    ARIA_ECB = 0x00000561
    ARIA_CBC = 0x00000562
    ARIA_MAC = 0x00000563
    ARIA_MAC_GENERAL = 0x00000564
    ARIA_CBC_PAD = 0x00000565
    ARIA_ECB_ENCRYPT_DATA = 0x00000566
    ARIA_CBC_ENCRYPT_DATA = 0x00000567
    SEED_KEY_GEN = 0x00000650
    SEED_ECB = 0x00000651
    SEED_CBC = 0x00000652
    SEED_MAC = 0x00000653
    SEED_MAC_GENERAL = 0x00000654
    SEED_CBC_PAD = 0x00000655
    SEED_ECB_ENCRYPT_DATA = 0x00000656
    SEED_CBC_ENCRYPT_DATA = 0x00000657

    # Fortezza-era mechanisms
    SKIPJACK_KEY_GEN = 0x00001000
    SKIPJACK_ECB64 = 0x00001001
    SKIPJACK_CBC64 = 0x00001002
    SKIPJACK_OFB64 = 0x00001003
    SKIPJACK_CFB64 = 0x00001004
    SKIPJACK_CFB32 = 0x00001005
    SKIPJACK_CFB16 = 0x00001006
    SKIPJACK_CFB8 = 0x00001007
    SKIPJACK_WRAP = 0x00001008
    SKIPJACK_PRIVATE_WRAP = 0x00001009
    SKIPJACK_RELAYX = 0x0000100A
    KEA_KEY_PAIR_GEN = 0x00001010
    KEA_KEY_DERIVE = 0x00001011
    KEA_DERIVE = 0x00001012
    FORTEZZA_TIMESTAMP = 0x00001020
    BATON_KEY_GEN = 0x00001030
    BATON_ECB128 = 0x00001031
    BATON_ECB96 = 0x00001032
    BATON_CBC128 = 0x00001033
    BATON_COUNTER = 0x00001034
    BATON_SHUFFLE = 0x00001035
    BATON_WRAP = 0x00001036

    # Elliptic curves
    EC_KEY_PAIR_GEN = 0x00001040
    ECDSA_KEY_PAIR_GEN = 0x00001040
    ECDSA = 0x00001041
    ECDSA_SHA1 = 0x00001042
    ECDSA_SHA224 = 0x00001043
    ECDSA_SHA256 = 0x00001044
    ECDSA_SHA384 = 0x00001045
    ECDSA_SHA512 = 0x00001046
    ECDSA_SHA3_224 = 0x00001047
    ECDSA_SHA3_256 = 0x00001048
    ECDSA_SHA3_384 = 0x00001049
    ECDSA_SHA3_512 = 0x0000104A
    EC_KEY_PAIR_GEN_W_EXTRA_BITS = 0x0000140B
    ECDH1_DERIVE = 0x00001050
    ECDH1_COFACTOR_DERIVE = 0x00001051
    ECMQV_DERIVE = 0x00001052
    ECDH_AES_KEY_WRAP = 0x00001053
    RSA_AES_KEY_WRAP = 0x00001054
    EC_EDWARDS_KEY_PAIR_GEN = 0x00001055
    EC_MONTGOMERY_KEY_PAIR_GEN = 0x00001056
    EDDSA = 0x00001057

    JUNIPER_KEY_GEN = 0x00001060
    JUNIPER_ECB128 = 0x00001061
    JUNIPER_CBC128 = 0x00001062
    JUNIPER_COUNTER = 0x00001063
    JUNIPER_SHUFFLE = 0x00001064
    JUNIPER_WRAP = 0x00001065
    FASTHASH = 0x00001070

    # AES
    AES_XTS = 0x00001071
    AES_XTS_KEY_GEN = 0x00001072
    AES_KEY_GEN = 0x00001080
    AES_ECB = 0x00001081
    AES_CBC = 0x00001082
    AES_MAC = 0x00001083
    AES_MAC_GENERAL = 0x00001084
    AES_CBC_PAD = 0x00001085
    AES_CTR = 0x00001086
    AES_GCM = 0x00001087
    AES_CCM = 0x00001088
    AES_CTS = 0x00001089
    AES_CMAC = 0x0000108A
    AES_CMAC_GENERAL = 0x0000108B
    AES_XCBC_MAC = 0x0000108C
    AES_XCBC_MAC_96 = 0x0000108D
    AES_GMAC = 0x0000108E
    BLOWFISH_KEY_GEN = 0x00001090
    BLOWFISH_CBC = 0x00001091
    TWOFISH_KEY_GEN = 0x00001092
    TWOFISH_CBC = 0x00001093
    BLOWFISH_CBC_PAD = 0x00001094
    TWOFISH_CBC_PAD = 0x00001095
    DES_ECB_ENCRYPT_DATA = 0x00001100
    DES_CBC_ENCRYPT_DATA = 0x00001101
    DES3_ECB_ENCRYPT_DATA = 0x00001102
    DES3_CBC_ENCRYPT_DATA = 0x00001103
    AES_ECB_ENCRYPT_DATA = 0x00001104
    AES_CBC_ENCRYPT_DATA = 0x00001105

    # GOST
    GOSTR3410_KEY_PAIR_GEN = 0x00001200
    GOSTR3410 = 0x00001201
    GOSTR3410_WITH_GOSTR3411 = 0x00001202
    GOSTR3410_KEY_WRAP = 0x00001203
    GOSTR3410_DERIVE = 0x00001204
    GOSTR3411 = 0x00001210
    GOSTR3411_HMAC = 0x00001211
    GOST28147_KEY_GEN = 0x00001220
    GOST28147_ECB = 0x00001221
    GOST28147 = 0x00001222
    GOST28147_MAC = 0x00001223
    GOST28147_KEY_WRAP = 0x00001224

    CHACHA20_KEY_GEN = 0x00001225
    CHACHA20 = 0x00001226
    POLY1305_KEY_GEN = 0x00001227
    POLY1305 = 0x00001228

    # Domain parameters
    DSA_PARAMETER_GEN = 0x00002000
    DH_PKCS_PARAMETER_GEN = 0x00002001
    X9_42_DH_PARAMETER_GEN = 0x00002002
    DSA_PROBABILISTIC_PARAMETER_GEN = 0x00002003
    DSA_PROBABLISTIC_PARAMETER_GEN = 0x00002003
    DSA_SHAWE_TAYLOR_PARAMETER_GEN = 0x00002004
    DSA_FIPS_G_GEN = 0x00002005

    # More AES modes and key wrapping
    AES_OFB = 0x00002104
    AES_CFB64 = 0x00002105
    AES_CFB8 = 0x00002106
    AES_CFB128 = 0x00002107
    AES_CFB1 = 0x00002108
    AES_KEY_WRAP = 0x00002109
    AES_KEY_WRAP_PAD = 0x0000210A
    AES_KEY_WRAP_KWP = 0x0000210B
    AES_KEY_WRAP_PKCS7 = 0x0000210C

    # 3.0 and later
    RSA_PKCS_TPM_1_1 = 0x00004001
    RSA_PKCS_OAEP_TPM_1_1 = 0x00004002
    SHA_1_KEY_GEN = 0x00004003
    SHA224_KEY_GEN = 0x00004004
    SHA256_KEY_GEN = 0x00004005
    SHA384_KEY_GEN = 0x00004006
    SHA512_KEY_GEN = 0x00004007
    SHA512_224_KEY_GEN = 0x00004008
    SHA512_256_KEY_GEN = 0x00004009
    SHA512_T_KEY_GEN = 0x0000400A
    NULL = 0x0000400B
    BLAKE2B_160 = 0x0000400C
    BLAKE2B_160_HMAC = 0x0000400D
    BLAKE2B_160_HMAC_GENERAL = 0x0000400E
    BLAKE2B_160_KEY_DERIVE = 0x0000400F
    BLAKE2B_160_KEY_GEN = 0x00004010
    BLAKE2B_256 = 0x00004011
    BLAKE2B_256_HMAC = 0x00004012
    BLAKE2B_256_HMAC_GENERAL = 0x00004013
    BLAKE2B_256_KEY_DERIVE = 0x00004014
    BLAKE2B_256_KEY_GEN = 0x00004015
    BLAKE2B_384 = 0x00004016
    BLAKE2B_384_HMAC = 0x00004017
    BLAKE2B_384_HMAC_GENERAL = 0x00004018
    BLAKE2B_384_KEY_DERIVE = 0x00004019
    BLAKE2B_384_KEY_GEN = 0x0000401A
    BLAKE2B_512 = 0x0000401B
    BLAKE2B_512_HMAC = 0x0000401C
    BLAKE2B_512_HMAC_GENERAL = 0x0000401D
    BLAKE2B_512_KEY_DERIVE = 0x0000401E
    BLAKE2B_512_KEY_GEN = 0x0000401F
    SALSA20 = 0x00004020
    CHACHA20_POLY1305 = 0x00004021
    SALSA20_POLY1305 = 0x00004022
    X3DH_INITIALIZE = 0x00004023
    X3DH_RESPOND = 0x00004024
    X2RATCHET_INITIALIZE = 0x00004025
    X2RATCHET_RESPOND = 0x00004026
    X2RATCHET_ENCRYPT = 0x00004027
    X2RATCHET_DECRYPT = 0x00004028
    XEDDSA = 0x00004029
    HKDF_DERIVE = 0x0000402A
    HKDF_DATA = 0x0000402B
    HKDF_KEY_GEN = 0x0000402C
    SALSA20_KEY_GEN = 0x0000402D
    IKE2_PRF_PLUS_DERIVE = 0x0000402E
    IKE_PRF_DERIVE = 0x0000402F
    IKE1_PRF_DERIVE = 0x00004030
    IKE1_EXTENDED_DERIVE = 0x00004031
    HSS_KEY_PAIR_GEN = 0x00004032
    HSS = 0x00004033
    XMSS_KEY_PAIR_GEN = 0x00004034
    XMSSMT_KEY_PAIR_GEN = 0x00004035
    XMSS = 0x00004036
    XMSSMT = 0x00004037
    ECDH_X_AES_KEY_WRAP = 0x00004038
    ECDH_COF_AES_KEY_WRAP = 0x00004039
    PUB_KEY_FROM_PRIV_KEY = 0x0000403A

    VENDOR_DEFINED = 0x80000000


class MGF(CKEnum):
    """Mask generation functions (``CKG_MGF1_*``) of RSA-OAEP and RSA-PSS."""

    SHA1 = 0x00000001
    SHA256 = 0x00000002
    SHA384 = 0x00000003
    SHA512 = 0x00000004
    SHA224 = 0x00000005
    SHA3_224 = 0x00000006
    SHA3_256 = 0x00000007
    SHA3_384 = 0x00000008
    SHA3_512 = 0x00000009


class KDF(CKEnum):
    """Key derivation functions (``CKD_*``) of the ECDH and X9.42 derivations.

    ``CKD_SHA256_KDF`` is :attr:`SHA256`; :attr:`NULL` applies no function
    (the shared secret is used as it is).
    """

    NULL = 0x00000001
    SHA1 = 0x00000002
    SHA1_ASN1 = 0x00000003
    SHA1_CONCATENATE = 0x00000004
    SHA224 = 0x00000005
    SHA256 = 0x00000006
    SHA384 = 0x00000007
    SHA512 = 0x00000008
    CPDIVERSIFY = 0x00000009
    SHA3_224 = 0x0000000A
    SHA3_256 = 0x0000000B
    SHA3_384 = 0x0000000C
    SHA3_512 = 0x0000000D
    SHA1_SP800 = 0x0000000E
    SHA224_SP800 = 0x0000000F
    SHA256_SP800 = 0x00000010
    SHA384_SP800 = 0x00000011
    SHA512_SP800 = 0x00000012
    SHA3_224_SP800 = 0x00000013
    SHA3_256_SP800 = 0x00000014
    SHA3_384_SP800 = 0x00000015
    SHA3_512_SP800 = 0x00000016
    BLAKE2B_160 = 0x00000017
    BLAKE2B_256 = 0x00000018
    BLAKE2B_384 = 0x00000019
    BLAKE2B_512 = 0x0000001A


class MLKEMParameterSet(CKEnum):
    """ML-KEM parameter sets (``CKP_ML_KEM_*``), for ``Attribute.PARAMETER_SET``."""

    ML_KEM_512 = 0x00000001
    ML_KEM_768 = 0x00000002
    ML_KEM_1024 = 0x00000003


class MLDSAParameterSet(CKEnum):
    """ML-DSA parameter sets (``CKP_ML_DSA_*``), for ``Attribute.PARAMETER_SET``."""

    ML_DSA_44 = 0x00000001
    ML_DSA_65 = 0x00000002
    ML_DSA_87 = 0x00000003


class SLHDSAParameterSet(CKEnum):
    """SLH-DSA parameter sets (``CKP_SLH_DSA_*``), for ``Attribute.PARAMETER_SET``."""

    SHA2_128S = 0x00000001
    SHAKE_128S = 0x00000002
    SHA2_128F = 0x00000003
    SHAKE_128F = 0x00000004
    SHA2_192S = 0x00000005
    SHAKE_192S = 0x00000006
    SHA2_192F = 0x00000007
    SHAKE_192F = 0x00000008
    SHA2_256S = 0x00000009
    SHAKE_256S = 0x0000000A
    SHA2_256F = 0x0000000B
    SHAKE_256F = 0x0000000C


class HedgeType(CKEnum):
    """Randomness of ML-DSA and SLH-DSA signatures (``CKH_*`` of
    ``CK_HEDGE_TYPE``); verification ignores it.

    :attr:`HEDGE_PREFERRED` lets the token choose, :attr:`HEDGE_REQUIRED`
    asks for a hedged (randomised) signature and
    :attr:`DETERMINISTIC_REQUIRED` for a deterministic one; a token that
    cannot do what is required fails.
    """

    HEDGE_PREFERRED = 0x00000000
    HEDGE_REQUIRED = 0x00000001
    DETERMINISTIC_REQUIRED = 0x00000002


_BYTES_TYPES = (bytes, bytearray)


def _require_bytes(name: str, value: object, *, optional: bool = False) -> None:
    if optional and value is None:
        return
    if not isinstance(value, _BYTES_TYPES):
        expected = "bytes, bytearray or None" if optional else "bytes or bytearray"
        raise TypeError(f"`{name}` must be {expected}, got {type(value).__name__}")


class GCMParams:
    """Parameters of :attr:`Mechanism.AES_GCM`.

    The attributes return the objects given, unchanged; the token reads
    the nonce and the additional data in place, so do not change a
    bytearray while an operation that uses it runs.

    :param nonce: the IV (bytes or bytearray); 12 bytes is the usual size.
      Never use a nonce twice with the same key.
    :param aad: additional authenticated data, or None.
    :param tag_bits: length of the authentication tag, in bits (0 to 128).
    :raises TypeError: for arguments of the wrong type.
    :raises ValueError: for a tag length outside 0 to 128.

    >>> import os
    >>> params = GCMParams(os.urandom(12), aad=b"header")
    >>> params.tag_bits
    128
    """

    __slots__ = ("nonce", "aad", "tag_bits")

    def __init__(
        self,
        nonce: bytes | bytearray,
        aad: bytes | bytearray | None = None,
        tag_bits: int = 128,
    ) -> None:
        _require_bytes("nonce", nonce)
        _require_bytes("aad", aad, optional=True)
        if isinstance(tag_bits, bool) or not isinstance(tag_bits, int):
            raise TypeError(f"`tag_bits` must be an int, got {type(tag_bits).__name__}")
        if not 0 <= tag_bits <= 128:
            raise ValueError(f"`tag_bits` must be between 0 and 128, got {tag_bits}")
        self.nonce = nonce
        self.aad = aad
        self.tag_bits = tag_bits

    def __repr__(self) -> str:
        return (
            f"GCMParams(nonce=<{len(self.nonce)} bytes>, "
            f"aad={'None' if self.aad is None else f'<{len(self.aad)} bytes>'}, "
            f"tag_bits={self.tag_bits})"
        )


class CTRParams:
    """Parameters of :attr:`Mechanism.AES_CTR`.

    The 16-byte counter block is the nonce, zero bytes, and a final byte
    0x01; the counter takes the bits the nonce leaves free. The attribute
    returns the object given, unchanged.

    :param nonce: the nonce (bytes or bytearray), at most 15 bytes for the
      counter block to fit; never reuse one with the same key.
    :raises TypeError: if `nonce` is not bytes or bytearray.

    >>> CTRParams(bytes(8)).nonce
    b'\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00'
    """

    __slots__ = ("nonce",)

    def __init__(self, nonce: bytes | bytearray) -> None:
        _require_bytes("nonce", nonce)
        self.nonce = nonce

    def __repr__(self) -> str:
        return f"CTRParams(nonce=<{len(self.nonce)} bytes>)"


#: Longest context string of an ML-DSA or SLH-DSA signature, in bytes.
MAX_SIGN_CONTEXT_LENGTH = 255


def _check_sign_context(context: object, hedge: object) -> HedgeType:
    _require_bytes("context", context, optional=True)
    if context is not None and len(context) > MAX_SIGN_CONTEXT_LENGTH:  # type: ignore[arg-type]
        raise ValueError(
            f"`context` must be at most {MAX_SIGN_CONTEXT_LENGTH} bytes, got {len(context)}"  # type: ignore[arg-type]
        )
    if isinstance(hedge, bool) or not isinstance(hedge, int):
        raise TypeError(f"`hedge` must be a HedgeType, got {type(hedge).__name__}")
    try:
        return HedgeType(hedge)
    except ValueError:
        raise ValueError(f"`hedge` must be a HedgeType (0, 1 or 2), got {int(hedge)}") from None


def _context_repr(context: bytes | bytearray | None) -> str:
    return "None" if context is None else f"<{len(context)} bytes>"


class SignContextParams:
    """Parameters of :attr:`Mechanism.ML_DSA`, :attr:`Mechanism.SLH_DSA` and
    their fixed-hash variants (``HASH_ML_DSA_SHA256``, ...): a
    ``CK_SIGN_ADDITIONAL_CONTEXT``.

    Without a parameter these mechanisms sign with
    :attr:`HedgeType.HEDGE_PREFERRED` and an empty context. A signature made
    with a context verifies only with the same context.

    :param context: context string (bytes or bytearray, at most 255 bytes),
      or None for none. The token reads it in place: do not change a
      bytearray while the operation runs.
    :param hedge: a :class:`HedgeType` (or its value).
    :raises TypeError: for arguments of the wrong type.
    :raises ValueError: for a longer context or an unknown hedge value.

    >>> params = SignContextParams(b"invoice", HedgeType.DETERMINISTIC_REQUIRED)
    >>> params.hedge
    <HedgeType.DETERMINISTIC_REQUIRED: 2>
    """

    __slots__ = ("context", "hedge")

    def __init__(
        self,
        context: bytes | bytearray | None = None,
        hedge: HedgeType | int = HedgeType.HEDGE_PREFERRED,
    ) -> None:
        self.hedge = _check_sign_context(context, hedge)
        self.context = context

    def __repr__(self) -> str:
        return f"SignContextParams(context={_context_repr(self.context)}, hedge={self.hedge})"


class HashSignContextParams:
    """Parameters of :attr:`Mechanism.HASH_ML_DSA` and
    :attr:`Mechanism.HASH_SLH_DSA`: a ``CK_HASH_SIGN_ADDITIONAL_CONTEXT``.

    These mechanisms sign a hash that the caller computed (single-part
    only): ``data`` is the digest, and `hash` names the digest mechanism
    that made it. The token needs this parameter.

    :param hash: the digest mechanism, e.g. :attr:`Mechanism.SHA256`
      (a :class:`Mechanism` or, for a vendor mechanism, its value).
    :param context: as for :class:`SignContextParams`.
    :param hedge: as for :class:`SignContextParams`.
    :raises TypeError: for arguments of the wrong type.
    :raises ValueError: for a longer context or an unknown hedge value.

    >>> HashSignContextParams(Mechanism.SHA256, b"ctx").hash
    <Mechanism.SHA256: 592>
    """

    __slots__ = ("hash", "context", "hedge")

    def __init__(
        self,
        hash: Mechanism | int,  # noqa: A002 - the structure's own field name
        context: bytes | bytearray | None = None,
        hedge: HedgeType | int = HedgeType.HEDGE_PREFERRED,
    ) -> None:
        if isinstance(hash, bool) or not isinstance(hash, int):
            raise TypeError(f"`hash` must be a Mechanism, got {type(hash).__name__}")
        if hash < 0:
            raise ValueError(f"`hash` must be a mechanism value, got {hash}")
        self.hedge = _check_sign_context(context, hedge)
        self.hash = hash
        self.context = context

    def __repr__(self) -> str:
        return (
            f"HashSignContextParams(hash={self.hash}, "
            f"context={_context_repr(self.context)}, hedge={self.hedge})"
        )
