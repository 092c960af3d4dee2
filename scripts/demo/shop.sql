-- The demo's sample shop (loaded after tests/support/shop_schema.sql): the owner's own
-- goods, goods of two suppliers, and goods that the shop forwards to an upstream site.
-- Names stay within 17 bytes, the length the mails show whole.
INSERT INTO supplier_account (id, name, account, notify_email) VALUES
  (1, '青柠数码', 'qingning', 'qingning@supplier.example'),
  (2, '山海礼品', 'shanhai', 'shanhai@supplier.example');

-- is_docking_site 2: own goods; type_id 0 the owner's, otherwise the supplier's account id.
-- is_docking_site 1: goods forwarded to an upstream site for fulfilment.
INSERT INTO goods (id, type_id, is_docking_site, name, price, stock) VALUES
  (1, 0, 2, '会员月卡', 30.00, 100),
  (2, 1, 2, 'USB-C 充电线', 19.90, 500),
  (3, 2, 2, '香薰蜡烛', 58.00, 40),
  (4, 0, 1, '话费100元', 99.50, 0);
