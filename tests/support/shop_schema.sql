-- The shop tables this service reads, as a shop has them: the columns the service reads,
-- with the types a shop uses, plus a few it does not read. Text columns the service
-- reads are nullable, as in a real shop, with non-NULL defaults so that rows written by
-- tests are readable unless made otherwise. Used by the tests (ShopDb) and benchmarks.
CREATE TABLE `order` (
  `id` bigint unsigned NOT NULL AUTO_INCREMENT,
  `trade_no` varchar(32) NOT NULL DEFAULT '',
  `substation_id` bigint NOT NULL DEFAULT 0,
  `goods_id` bigint NOT NULL DEFAULT 0,
  `customer_id` bigint NOT NULL DEFAULT 0,
  `amount` decimal(10,2) NOT NULL DEFAULT 0.00,
  `buy_number` bigint NOT NULL DEFAULT 1,
  `buy_params` text DEFAULT '[]',
  `is_docking_site` tinyint NOT NULL DEFAULT 0,
  `callback_order_id` varchar(64) DEFAULT '',
  `callback_error_msg` varchar(255) DEFAULT '',
  `status` tinyint NOT NULL DEFAULT 0,
  `create_time` datetime NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_goods` (`goods_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE `goods` (
  `id` bigint unsigned NOT NULL AUTO_INCREMENT,
  `type_id` bigint NOT NULL DEFAULT 0,
  `is_docking_site` tinyint NOT NULL DEFAULT 0,
  `name` varchar(255) DEFAULT '',
  `price` decimal(10,2) NOT NULL DEFAULT 0.00,
  `stock` int NOT NULL DEFAULT 0,
  `description` text,
  `create_time` datetime NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE `supplier_account` (
  `id` bigint unsigned NOT NULL AUTO_INCREMENT,
  `name` varchar(64) DEFAULT '',
  `account` varchar(64) DEFAULT '',
  `password` char(32) NOT NULL DEFAULT '',
  `notify_email` varchar(255) DEFAULT '',
  `balance` decimal(10,2) NOT NULL DEFAULT 0.00,
  `create_time` datetime NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
